// The launcher's sentences that the Play, Setup and About screens recognise
// and show in the player's language; any other text is shown as it came.
import { t } from "../i18n";
import { en } from "../strings/en";

// A rule may turn some of its values into texts of their own before they are put in.
type Rule = [RegExp, string, string[], ((vars: Record<string, string>) => void)?];

// The game program as the launcher names it: the file the player has on this system.
const EXE = "(Tervalis(?:\\.exe)?)";

// Each pattern is anchored; the named groups become the string's values.
const gameRules: Rule[] = [
  [new RegExp(`^Starting ${EXE}\\.\\.\\.$`), "play.starting", ["exe"]],
  [new RegExp(`^${EXE} exited normally\\.$`), "play.exitedOk", ["exe"]],
  [new RegExp(`^${EXE} was ended by the system\\.$`), "play.killedBySystem", ["exe"]],
  [new RegExp(`^${EXE} started \\(process (\\d+)\\)$`), "play.started", ["exe", "pid"]],
  [new RegExp(`^Could not start ${EXE}: ([\\s\\S]*)$`), "play.startFailed", ["exe", "error"]],
  [new RegExp(`^Lost track of ${EXE}: ([\\s\\S]*)$`), "play.lostTrack", ["exe", "error"]],
  [new RegExp(`^${EXE} exited with code (-?\\d+) \\(0x([0-9a-fA-F]+)\\)\\.$`), "play.exitedCode", ["exe", "code", "hex"]],
  [
    new RegExp(`^${EXE} exited with code (-?\\d+) \\(0x([0-9a-fA-F]+)\\)\\. It wrote: ([\\s\\S]+)$`),
    "play.exitedCodeSaid",
    ["exe", "code", "hex", "output"],
  ],
  [/^Building pipelines\.\.\.$/, "play.buildStarting", []],
  [/^Stopping the pipeline build\.\.\.$/, "play.buildStopping", []],
  [/^Pipelines are already built for this GPU and driver\.$/, "play.buildReady", []],
  [/^The pipeline build stopped; what was built is kept\.$/, "play.buildStopped", []],
  [/^Building pipelines: (\d+) of (\d+)$/, "play.buildProgress", ["done", "total"]],
  [/^Pipelines built: (\d+) in (\d+) s\.$/, "play.buildDone", ["built", "seconds"]],
  [/^Pipelines built: (\d+) in (\d+) s \((\d+) could not be built\)\.$/, "play.buildDoneFailed", ["built", "seconds", "failed"]],
  [/^The pipeline build ended without a result \(exit code (-?\d+|none)\)\. See ([\s\S]*)\.$/, "play.buildNoResult", ["code", "log"]],
  [/^The pipeline build failed: ([\s\S]*)$/, "play.buildFailed", ["error"]],
];

const exact = (text: string): RegExp => new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);

const setupRules: Rule[] = [
  [exact("No folder chosen yet."), "setup.err.noFolder", []],
  [exact("That folder does not exist or cannot be read."), "setup.err.unreadable", []],
  [
    exact(
      "This folder has no exefs/ folder, and no base/ or updates/ folder holding one. Pick the folder of your dump that contains exefs/ and romfs/.",
    ),
    "setup.err.noExefs",
    [],
  ],
  [
    exact("These game files are a different version from the one this recomp supports. Dump the supported update."),
    "setup.err.differentVersion",
    [],
  ],
  [
    exact(
      "No usable game files found. The folder needs exefs/ (main, sdk, subsdk0, subsdk1, subsdk2, rtld, decrypted) and romfs/.",
    ),
    "setup.err.noUsableFiles",
    [],
  ],
  [
    /^The game cannot be built here: ([\s\S]+) has no ([\s\S]+) \(the game's recompilation set-up\)\. Choose the repository folder that has it, or use a release package\.$/,
    "setup.err.repoMissing",
    ["folder", "files"],
  ],
  [
    /^The bundled Python is missing \(([\s\S]+)\)\. Extract the release zip again so tools\/ is complete\.$/,
    "setup.err.bundledPython",
    ["path"],
  ],
  [
    /^The game's files are incomplete: the RomFS folder ([\s\S]+) holds (\d+) of the (\d+) files of this version's complete RomFS\.[\s\S]* set \[fs\] romfs_files = 0 in ([\s\S]+)\.\)$/,
    "setup.err.romfsIncomplete",
    ["folder", "files", "expected", "ini"],
  ],
  [
    /^The game's runtime ([^ ]+) is missing from ([\s\S]+): the game cannot start without it\. Extract the release zip again so it is complete\.$/,
    "setup.err.runtimeMissingPackage",
    ["file", "folder"],
  ],
  [
    /^The game's runtime ([^ ]+) is missing from ([\s\S]+): the game cannot start without it\. Install Tervalis again \(cmake --install\)\.$/,
    "setup.err.runtimeMissingInstalled",
    ["file", "folder"],
  ],
  [
    /^Another launcher is setting this game up in ([\s\S]+): wait for it to finish, then try again\.$/,
    "setup.err.otherLauncher",
    ["folder"],
  ],
  [
    /^Set up cannot write to ([\s\S]+) \(([^()]*)\): unpack the release package into a folder of your own, or choose a Run folder you can write to in Settings, Launcher\.$/,
    "setup.err.cannotWritePackage",
    ["folder", "error"],
  ],
  [
    /^Set up cannot write to ([\s\S]+) \(([^()]*)\): choose a Run folder you can write to in Settings, Launcher\.$/,
    "setup.err.cannotWriteRunFolder",
    ["folder", "error"],
  ],
  [
    /^Set up cannot write to ([\s\S]+) \(([^()]*)\): choose a repository folder you can write to \(a checkout of your own\) in Settings, Launcher\.$/,
    "setup.err.cannotWriteRepo",
    ["folder", "error"],
  ],
  [
    /^This release package is incomplete: ([\s\S]+) lacks ([\s\S]+)\. Extract the release zip again so it is complete\.$/,
    "setup.err.packageIncomplete",
    ["folder", "missing"],
  ],
  [
    /^The game is already running in ([\s\S]+): close it first, then press Play again\.$/,
    "play.runningElsewhere",
    ["folder"],
  ],
  [
    new RegExp(
      "^The folder ([\\s\\S]+) cannot be used: its path holds (a line break|a double quote \\(\"\\) together with \";\", \"#\" or a blank at its end), which Tervalis\\.ini cannot store\\. " +
        "(Extract the release package into a folder whose path has no (?:line break|double quote), or choose such a Run folder in Settings, Launcher\\." +
        "|Choose a Run folder whose path has no (?:line break|double quote) in Settings, Launcher\\." +
        "|Choose a repository folder whose path has no (?:line break|double quote) in Settings, Launcher\\." +
        "|Move your game files to a folder whose path has no (?:line break|double quote), then choose them again\\.)$",
    ),
    "setup.err.folderUnusable",
    ["folder", "holds", "advice"],
    (vars) => {
      const lineBreak = vars.holds === "a line break";
      const avoid = t(lineBreak ? "setup.err.folderUnusable.noLineBreak" : "setup.err.folderUnusable.noQuote");
      vars.holds = t(lineBreak ? "setup.err.folderUnusable.lineBreak" : "setup.err.folderUnusable.quote");
      const where = vars.advice.startsWith("Extract")
        ? "package"
        : vars.advice.startsWith("Move")
          ? "files"
          : vars.advice.includes("repository")
            ? "repo"
            : "runFolder";
      vars.advice = t(`setup.err.folderUnusable.${where}`, { avoid });
    },
  ],
  [/^The game files at ([\s\S]+) are not usable: ([\s\S]*)$/, "setup.err.filesNotUsable", ["path", "errors"]],
  [exact("Choose your game files first."), "setup.err.chooseFilesFirst", []],
  [exact("Setup finished. Press Play."), "setup.doneMsg", []],
  [exact("Paused. Set up continues where it stopped."), "setup.pausedMsg", []],
];

const updateRules: Rule[] = [
  // The release host is named with what it is.
  [/^Could not reach (Corvane): ([\s\S]*)$/, "about.unreachable", ["host", "error"]],
  [/^(Corvane) sent an unexpected answer: ([\s\S]*)$/, "about.badAnswer", ["host", "error"]],
  [exact("Update cancelled."), "about.cancelled", []],
  [exact("Installing"), "about.step.installing", []],
  [exact("Checking whether the game has to be built again"), "about.step.checkingRebuild", []],
  [exact("Checking the download"), "about.step.verifying", []],
  [exact("Unpacking"), "about.step.unpacking", []],
  [/^Downloading ([\s\S]+) \((\d+) of (\d+) MiB\)$/, "about.step.downloading", ["asset", "done", "total"]],
  [/^Version ([\s\S]+) is installed\. Restart the launcher to use it\.$/, "about.installed", ["version"]],
];

function translate(rules: Rule[], text: string): string {
  for (const [pattern, key, names, own] of rules) {
    const m = pattern.exec(text);
    if (!m) continue;
    const vars: Record<string, string> = {};
    names.forEach((name, i) => (vars[name] = m[i + 1]));
    own?.(vars);
    if ("hex" in vars) vars.hex = vars.hex.toUpperCase();
    // The launcher joins file lists with " and ".
    if ("files" in vars) vars.files = vars.files.split(" and ").join(t("common.listAnd"));
    return t(key, vars);
  }
  return text;
}

// A set-up step's title in the player's language (the launcher sends the English one).
export function stepTitle(step: { id: string; title: string }): string {
  const key = `setup.step.${step.id}`;
  return key in en ? t(key) : step.title;
}

export const gameMessage = (text: string): string => translate(gameRules, text);
// Set-up texts; the update's own steps can show here too.
export const setupMessage = (text: string): string => translate([...setupRules, ...updateRules], text);
export const updateMessage = (text: string): string => translate([...updateRules, ...setupRules], text);

// "0x" and the code as an unsigned 32-bit number in eight upper-case digits.
export function hexCode(code: number): string {
  return `0x${(code >>> 0).toString(16).toUpperCase().padStart(8, "0")}`;
}

export function exitCodeText(code: number | null): string {
  return code === null || code === undefined ? t("play.noExitCode") : t("play.codeWithHex", { code, hex: hexCode(code) });
}

const TOOL_KEYS: Record<string, string> = {
  "Visual Studio C++ tools": "setup.tool.visualStudio",
  "LLVM (clang-cl)": "setup.tool.llvm",
  CMake: "setup.tool.cmake",
  Ninja: "setup.tool.ninja",
  "uv (Python)": "setup.tool.uv",
  ".NET SDK": "setup.tool.dotnet",
  Git: "setup.tool.git",
};

// The launcher's own hints for the same tools (either system's wording).
const HINT_KEYS: [RegExp, string][] = [
  [/^Visual Studio 2022 Build Tools or newer with "Desktop development with C\+\+"\.$/, "setup.tool.visualStudio.hint"],
  [/^Visual Studio is not used on this system\.$/, "setup.tool.visualStudio.unused"],
  [/^LLVM 23 or newer from https:\/\/github\.com\/llvm\/llvm-project\/releases \(or set NX_LLVM .*NX_TOOLCHAIN/, "setup.tool.llvm.hint"],
  [/^CMake 3\.25 or newer \((winget install Kitware\.CMake|apt-get install cmake)\)\.$/, "setup.tool.cmake.hint"],
  [/^(winget install Ninja-build\.Ninja|apt-get install ninja-build)$/, "setup.tool.ninja.hint"],
  [/^(winget install astral-sh\.uv|uv from https:\/\/docs\.astral\.sh\/uv\/ \(in ~\/\.local\/bin\)\.)$/, "setup.tool.uv.hint"],
  [/^\.NET 10 SDK \((winget install Microsoft\.DotNet\.SDK\.10|in \/usr\/share\/dotnet or on PATH)\)\.$/, "setup.tool.dotnet.hint"],
  [/^winget install Git\.Git \(fetches the shader translator's sources\)\.$/, "setup.tool.git.hint"],
  [/^apt-get install git \(fetches the shader translator's sources\)\.$/, "setup.tool.git.hintPosix"],
];

export function toolName(name: string): string {
  const key = TOOL_KEYS[name];
  return key ? t(key) : name;
}

export function toolHint(hint: string): string {
  for (const [pattern, key] of HINT_KEYS) if (pattern.test(hint)) return t(key);
  return hint;
}
