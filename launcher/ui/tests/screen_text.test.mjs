// The Play, Setup and About screens' text rules in Node, on the page's own
// sources: which launcher sentences become which strings, the exit-code hex
// form, and the release notes' start, inline forms and lists.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { compileSources } from "./compile_sources.mjs";

let compiled, messages, notes;

before(async () => {
  globalThis.window ??= globalThis; // the command channel registers its event hook on load
  compiled = compileSources([
    "ipc.ts", "i18n.ts", "escape.ts", "strings/en.ts", "strings/zh.ts", "screens/messages.ts", "screens/release_notes.ts",
  ]);
  messages = await compiled.load("screens/messages.ts");
  notes = await compiled.load("screens/release_notes.ts");
});

after(() => compiled.remove());

test("game, set-up and update sentences become their strings; others stay as they came", () => {
  const cases = [
    [messages.gameMessage, "Tervalis.exe exited with code -1073741819 (0xc0000005).", "Tervalis.exe exited with code -1073741819 (0xC0000005)."],
    [messages.gameMessage, "Tervalis.exe started (process 4242)", "Tervalis.exe started (process 4242)"],
    [messages.gameMessage, "Building pipelines...", "Starting the pipeline build…"],
    [messages.gameMessage, "Building pipelines: 3 of 10", "Building pipelines: 3 of 10"],
    [messages.gameMessage, "Pipelines built: 7 in 12 s (2 could not be built).", "Pipelines built: 7 in 12 s (2 could not be built)."],
    [messages.gameMessage, "The pipeline build ended without a result (exit code none). See /run/Tervalis.log.", "The pipeline build ended without a result (exit code none). See /run/Tervalis.log."],
    [messages.gameMessage, "Pipelines are already built for this GPU and driver.", "Pipelines are ready."],
    [messages.gameMessage, "Tervalis.exe exited normally", "Tervalis.exe exited normally"],
    [messages.setupMessage, "Paused. Set up continues where it stopped.", "Setup was paused. Continue it at any time."],
    [messages.setupMessage, "That folder does not exist or cannot be read.", "That folder does not exist or cannot be read."],
    [messages.setupMessage, "No folder chosen yet.", "No folder chosen yet."],
    // The game program as this system names it, and what a failed start wrote.
    [messages.gameMessage, "Tervalis exited normally.", "Tervalis exited normally."],
    [messages.gameMessage, "Could not start Tervalis: Permission denied", "Could not start Tervalis: Permission denied"],
    [
      messages.gameMessage,
      "Tervalis exited with code 127 (0x0000007f). It wrote: ./Tervalis: error while loading shared libraries: libqorn_rt.so",
      "Tervalis exited with code 127 (0x0000007F). It wrote: ./Tervalis: error while loading shared libraries: libqorn_rt.so",
    ],
    [
      messages.setupMessage,
      "The game's runtime libqorn_rt.so is missing from /opt/T: the game cannot start without it. Extract the release zip again so it is complete.",
      "The game's runtime libqorn_rt.so is missing from /opt/T: the game cannot start without it. Extract the release zip again so it is complete.",
    ],
    [
      messages.updateMessage,
      "Could not reach Corvane: curl: (22) The requested URL returned error: 404",
      "Could not reach Corvane, the release host the launcher's updates come from: curl: (22) The requested URL returned error: 404",
    ],
    [messages.setupMessage, "Unpacking", "Unpacking…"],
    [
      messages.setupMessage,
      "The game's files are incomplete: the RomFS folder /d/romfs holds 1 of the 5 files of this version's complete RomFS. Use the romfs of the update (...). (To skip this check, set [fs] romfs_files = 0 in /g/Tervalis.ini.)",
      "The game's files are incomplete: the RomFS folder /d/romfs holds 1 of the 5 files of this version's complete RomFS. Use the update's romfs with the base game's files merged in, and make sure the dump or copy finished; then run Set up again. (To skip this check, set [fs] romfs_files = 0 in /g/Tervalis.ini.)",
    ],
    [
      messages.setupMessage,
      "The game cannot be built here: /src has no recomp/games/qorn/config.py and runtime/CMakeLists.txt (the game's recompilation set-up). Choose the repository folder that has it, or use a release package.",
      "The game cannot be built here: /src has no recomp/games/qorn/config.py and runtime/CMakeLists.txt (the game's recompilation set-up). Choose the repository folder that has it, or use a release package.",
    ],
    // Sentences with values of their own: each must come back whole.
    ...[
      'The folder /p/q "x ;y/T cannot be used: its path holds a double quote (") together with ";", "#" or a blank at its end, which Tervalis.ini cannot store. Extract the release package into a folder whose path has no double quote, or choose such a Run folder in Settings, Launcher.',
      "The folder /d/a\\nb/romfs cannot be used: its path holds a line break, which Tervalis.ini cannot store. Move your game files to a folder whose path has no line break, then choose them again.",
      "The folder /r cannot be used: its path holds a line break, which Tervalis.ini cannot store. Choose a repository folder whose path has no line break in Settings, Launcher.",
      "This release package is incomplete: /opt/T lacks tools/build/qorn_build.py, libqorn_rt.so. Extract the release zip again so it is complete.",
      "The game is already running in /opt/T: close it first, then press Play again.",
    ].map((text) => [messages.setupMessage, text, text]),
    [messages.updateMessage, "Downloading Tervalis-2.0.0-linux-x64.zip (3 of 64 MiB)", "Downloading Tervalis-2.0.0-linux-x64.zip (3 of 64 MiB)"],
    [messages.updateMessage, "Version 2.0.0 is installed. Restart the launcher to use it.", "Version 2.0.0 is installed. Restart the launcher to use it."],
    [messages.updateMessage, "Update cancelled.", "The update was cancelled."],
    [messages.updateMessage, "Setup finished. Press Play.", "Setup is done. The game is ready to play."],
  ];
  for (const [fn, from, want] of cases) assert.equal(fn(from), want, from);
  assert.equal(messages.toolName("LLVM (clang-cl)"), "LLVM (clang-cl)");
  assert.equal(messages.toolName("uv (Python)"), "uv");
  assert.equal(messages.toolHint("winget install Git.Git (fetches the shader translator's sources)."), "Install Git for Windows.");
  assert.equal(messages.toolHint("apt-get install git (fetches the shader translator's sources)."), "Install Git (it fetches the shader translator's sources once).");
  assert.equal(messages.toolHint("Visual Studio is not used on this system."), "Not used on this system.");
  assert.equal(messages.toolHint("something else"), "something else");
});

test("exit codes in hex: eight upper-case digits of the unsigned 32-bit value", () => {
  for (const [code, want] of [[-1073741819, "0xC0000005"], [0, "0x00000000"], [3, "0x00000003"], [-1, "0xFFFFFFFF"], [255, "0x000000FF"]])
    assert.equal(messages.hexCode(code), want);
  assert.equal(messages.exitCodeText(null), "no exit code");
  assert.equal(messages.exitCodeText(-1073741819), "code -1073741819 (0xC0000005)");
});

test("release notes start at the changes heading and keep only safe markup", () => {
  const cases = [
    ["Intro\n\n**WHAT'S NEW**\n- a", "<p><b>WHAT&#39;S NEW</b></p><ul><li>a</li></ul>"],
    ["Intro\n# Changes\ntext", "<p><b>Changes</b></p><p>text</p>"],
    ["Intro\nNewer builds\nNew in this one", "<p>New in this one</p>"],
    ["Only text\n* one\n* two\n\n- three", "<p>Only text</p><ul><li>one</li><li>two</li><li>three</li></ul>"],
    ["<script>x</script> [site](https://a.example) `a<b`", "<p>&lt;script&gt;x&lt;/script&gt; site <code>a&lt;b</code></p>"],
  ];
  for (const [from, want] of cases) assert.equal(notes.renderNotes(from), want, from);
});

test("sentences with values of their own become their strings in Chinese, the folder kept", async () => {
  globalThis.document ??= { documentElement: { lang: "", classList: { toggle() {} } } };
  const i18n = await compiled.load("i18n.ts");
  await i18n.setLanguage("zh");
  try {
    const cases = [
      // the launcher's sentence, what the Chinese one holds
      [
        'The folder /p/q "x ;y/T cannot be used: its path holds a double quote (") together with ";", "#" or a blank at its end, which Tervalis.ini cannot store. Extract the release package into a folder whose path has no double quote, or choose such a Run folder in Settings, Launcher.',
        ["/p/q \"x ;y/T", "双引号", "发布包解压到路径不含双引号的文件夹"],
      ],
      [
        "The folder /d/a\\nb/romfs cannot be used: its path holds a line break, which Tervalis.ini cannot store. Move your game files to a folder whose path has no line break, then choose them again.",
        ["/d/a\\nb/romfs", "换行符", "游戏文件移到路径不含换行符的文件夹"],
      ],
      [
        "The folder /r cannot be used: its path holds a line break, which Tervalis.ini cannot store. Choose a repository folder whose path has no line break in Settings, Launcher.",
        ["/r", "代码仓库文件夹"],
      ],
      [
        "This release package is incomplete: /opt/T lacks tools/build/qorn_build.py, libqorn_rt.so. Extract the release zip again so it is complete.",
        ["/opt/T", "tools/build/qorn_build.py, libqorn_rt.so", "不完整"],
      ],
      ["The game is already running in /opt/T: close it first, then press Play again.", ["/opt/T", "已经在"]],
    ];
    for (const [from, holds] of cases) {
      const said = messages.setupMessage(from);
      for (const part of holds) assert.ok(said.includes(part), `${JSON.stringify(said)} holds ${part}`);
      assert.doesNotMatch(said, /cannot|Extract|Choose|running/, said);
    }
  } finally {
    await i18n.setLanguage("en");
  }
});
