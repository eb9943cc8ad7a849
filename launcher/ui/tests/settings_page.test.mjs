// The Settings screen against the real launcher over a run folder with
// commented INI files: git's diff shows which lines a save touched, Python's
// configparser and jq read what was written.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openPage, scriptPickers, shot, startLauncher, text, until } from "./page_support.mjs";

const GAME_INI = `; Tervalis.ini: the runtime's settings
[qorn]
; the picture's size
output = console
; the frame rate switches
fps60 = 0
fps120 = 0
fps240 = 0
quality = console   ; what the console picks
shadow_size = 0

[log]
; how much the log tells
level = info
`;

const CONTROLS_INI = `# controls.ini: written by the game at its first start
[display]
window_mode = windowed
width = 1280
height = 720
fps_limit = auto ; follows the display
vsync = 1

[audio]
volume = 1.0

[pad]
haptic_strength = -1
`;

// A checkout stand-in (what the launcher looks for) and a run folder beside it.
function makeRun({ controls = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-settings-"));
  fs.mkdirSync(path.join(dir, "repo/recomp/games/qorn"), { recursive: true });
  fs.mkdirSync(path.join(dir, "repo/runtime"), { recursive: true });
  fs.writeFileSync(path.join(dir, "repo/recomp/games/qorn/config.py"), "");
  fs.writeFileSync(path.join(dir, "repo/runtime/CMakeLists.txt"), "");
  const run = path.join(dir, "run");
  fs.mkdirSync(run);
  fs.writeFileSync(path.join(run, "Tervalis.ini"), GAME_INI);
  if (controls) fs.writeFileSync(path.join(run, "controls.ini"), CONTROLS_INI);
  fs.mkdirSync(path.join(dir, "fixture"));
  fs.writeFileSync(path.join(dir, "fixture/Tervalis.ini"), GAME_INI);
  fs.writeFileSync(path.join(dir, "fixture/controls.ini"), CONTROLS_INI);
  return { dir, run, config: { repo_dir: path.join(dir, "repo"), game_dir: run, lang: "en" } };
}

// The lines git's diff finds removed and added between the fixture and the file.
function changedLines(fixture, file) {
  const r = spawnSync("git", ["diff", "--no-index", "--no-color", "-U0", fixture, file], { encoding: "utf8" });
  const lines = r.stdout.split("\n").filter((l) => /^[+-]/.test(l) && !/^(\+\+\+|---) /.test(l));
  return { removed: lines.filter((l) => l[0] === "-").map((l) => l.slice(1)), added: lines.filter((l) => l[0] === "+").map((l) => l.slice(1)) };
}

// section.key -> value as Python's configparser reads the file.
function configparser(file) {
  const script = `import configparser, json, sys
p = configparser.ConfigParser(strict=False, interpolation=None, inline_comment_prefixes=(";", "#"))
p.read(sys.argv[1], encoding="utf-8")
print(json.dumps({f"{s}.{k}": v for s in p.sections() for k, v in p[s].items()}))`;
  return JSON.parse(execFileSync("python3", ["-c", script, file], { encoding: "utf8" }));
}

const jq = (file, filter) => execFileSync("jq", ["-r", filter, file], { encoding: "utf8" }).trim();

async function settingsPage(runDir, options = {}) {
  const launcher = await startLauncher({}, { config: runDir.config, testHooks: true });
  const page = await openPage(launcher, options);
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('.tabs [aria-selected="true"][data-tab="picture"]');
  return { launcher, page };
}

const tab = async (page, id) => {
  await page.click(`[data-tab="${id}"]`);
  await page.waitForSelector(`.tabs [aria-selected="true"][data-tab="${id}"]`);
  await shot(page, `settings-tab-${id}`);
};
const keysText = (page) => text(page, "#keys");
const setRange = (page, sel, v) =>
  page.$eval(sel, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, v);
// The key tab itself: a key press would go into a focused text field.
const saved = async (page) => {
  await page.click('#keys .key-tab:has-text("Save")');
  await page.waitForSelector(".toast-line.ok");
};

test("one row of each kind is saved: only its lines change, comments stay, and readers see the meant values", async () => {
  const runDir = makeRun();
  const { launcher, page } = await settingsPage(runDir);
  await page.selectOption('[data-field="quality"]', "docked"); // select
  await tab(page, "frameRate");
  await page.selectOption('[data-field="fps_target"]', "60"); // rate
  await page.check('[data-field="smooth_step"]'); // toggle
  await tab(page, "window");
  await page.fill('[data-field="size"][data-part="w"]', "100"); // size
  await page.fill('[data-field="size"][data-part="h"]', "100");
  await page.uncheck('[data-field="fps_limit"][data-part="auto"]'); // autonum
  assert.equal(await page.inputValue('[data-field="fps_limit"][data-part="num"]'), "60");
  await page.fill('[data-field="fps_limit"][data-part="num"]', "5000");
  await tab(page, "sound");
  assert.equal(await text(page, '[data-readout="volume"]'), "100 %");
  await setRange(page, '[data-field="volume"]', "151"); // range
  assert.equal(await text(page, '[data-readout="volume"]'), "151 %");
  // Vibration strength says beside its number what the number means: -1 (the file's) is the
  // game's own strength, and its hint says so too.
  assert.equal(await text(page, '[data-readout="haptic_strength"]'), "the game's own strength");
  assert.match(await text(page, '[data-row="haptic_strength"] small'), /-1 keeps the game's own strength/);
  for (const [typed, said] of [["0", "off"], ["-1", "the game's own strength"], ["50", "50 %"]]) {
    await page.fill('[data-field="haptic_strength"]', typed); // number
    assert.equal(await text(page, '[data-readout="haptic_strength"]'), said, `Vibration strength ${typed}`);
  }
  await tab(page, "input");
  await page.fill('[data-field="save_dir"]', " D:\\Games\\saves "); // path
  await tab(page, "launcher");
  // Build processes 0 is what Set up does with it.
  assert.equal(await text(page, '[data-readout="jobs"]'), "one less than the processors");
  await page.fill('[data-field="mods_registry"]', "  https://mods.example/list.json  "); // text
  assert.match(await keysText(page), /9 unsaved changes/);
  await shot(page, "settings-launcher-unsaved");
  await saved(page);

  const game = path.join(runDir.run, "Tervalis.ini");
  const controls = path.join(runDir.run, "controls.ini");
  const g = changedLines(path.join(runDir.dir, "fixture/Tervalis.ini"), game);
  assert.deepEqual(g.removed.sort(), ["fps60 = 0", "quality = console   ; what the console picks"]);
  assert.deepEqual(g.added.sort(), ["", "[fs]", "fps60 = 1", "quality = docked   ; what the console picks", "save_dir = D:/Games/saves", "smooth_step = 1"]);
  const c = changedLines(path.join(runDir.dir, "fixture/controls.ini"), controls);
  assert.deepEqual(c.removed.sort(), ["fps_limit = auto ; follows the display", "haptic_strength = -1", "height = 720", "volume = 1.0", "width = 1280"]);
  assert.deepEqual(c.added.sort(), ["fps_limit = 1000 ; follows the display", "haptic_strength = 50", "height = 320", "volume = 1.51", "width = 320"]);
  const gv = configparser(game);
  assert.deepEqual(
    [gv["qorn.quality"], gv["qorn.fps60"], gv["qorn.fps120"], gv["qorn.fps240"], gv["qorn.smooth_step"], gv["fs.save_dir"], gv["log.level"]],
    ["docked", "1", "0", "0", "1", "D:/Games/saves", "info"],
  );
  const cv = configparser(controls);
  assert.deepEqual([cv["display.width"], cv["display.height"], cv["display.fps_limit"], cv["audio.volume"], cv["pad.haptic_strength"]], ["320", "320", "1000", "1.51", "50"]);
  assert.equal(jq(launcher.settings, ".mods_registry"), "https://mods.example/list.json");

  // The screen opens anew from the files: nothing is unsaved.
  await page.waitForFunction(() => /No changes/.test(document.querySelector("#keys").textContent));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("Revert, presets and Custom, and 60 fps over a file that says 120", async () => {
  const runDir = makeRun();
  const game = path.join(runDir.run, "Tervalis.ini");
  fs.writeFileSync(game, GAME_INI.replace("fps120 = 0", "fps120 = 1").replace("fps60 = 0", "fps60 = 1"));
  const { page } = await settingsPage(runDir);
  assert.equal(await page.inputValue('[data-field="preset"]'), "medium");
  await page.selectOption('[data-field="reflections"]', "off");
  assert.match(await keysText(page), /1 unsaved change/);
  await page.keyboard.press("r");
  assert.equal(await page.inputValue('[data-field="reflections"]'), "full");
  assert.match(await keysText(page), /No changes/);

  await page.selectOption('[data-field="preset"]', "low");
  assert.equal(await page.inputValue('[data-field="sr_tier"]'), "0.5", "both rows of the one key follow the preset");
  await shot(page, "settings-picture-low");
  await tab(page, "frameRate");
  assert.equal(await page.inputValue('[data-field="fps_target"]'), "120");
  await page.selectOption('[data-field="fps_target"]', "60");
  await saved(page);
  const v = configparser(game);
  assert.deepEqual(
    ["render_ratio", "shadow_size", "quality", "reflections", "ambient_occlusion", "crowd_detail", "scenery_detail"].map((k) => v[`qorn.${k}`]),
    ["0.5", "1024", "handheld", "reduced", "0", "reduced", "reduced"],
  );
  assert.deepEqual([v["qorn.fps60"], v["qorn.fps120"], v["qorn.fps240"]], ["1", "0", "0"]);
  await page.waitForFunction(() => /No changes/.test(document.querySelector("#keys").textContent));
  await tab(page, "picture");
  assert.equal(await page.inputValue('[data-field="preset"]'), "low");
  await page.selectOption('[data-field="shadow_size"]', "2048");
  assert.equal(await text(page, '[data-field="preset"] option:checked'), "Custom");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("changing only Vibration sends one controls edit and leaves the launcher settings alone", async () => {
  const runDir = makeRun();
  const { page } = await settingsPage(runDir);
  const calls = [];
  for (const name of ["write_settings", "save_config"])
    await page.route(`**/cmd/${name}`, (route) => (calls.push([name, JSON.parse(route.request().postData())]), route.continue()));
  await tab(page, "sound");
  await page.selectOption('[data-field="haptic"]', "rumble");
  await saved(page);
  assert.deepEqual(calls, [["write_settings", { edits: [{ file: "controls", section: "pad", key: "haptic", value: "rumble" }] }]]);
  assert.equal(configparser(path.join(runDir.run, "controls.ini"))["pad.haptic"], "rumble");
  await page.close();
});

test("the output row knows a 2560 x 1440 monitor, and 5120x2160 with Ultrawide on is drawn at 3840 x 1620", async () => {
  const runDir = makeRun();
  const { page } = await settingsPage(runDir, { screen: { width: 2560, height: 1440 } });
  assert.equal(await text(page, '[data-field="output"] option:checked'), "Console (docked 1440p)");
  assert.equal(await text(page, '[data-field="output"] option[value="1440p"]'), "2560 x 1440 — this monitor");
  await page.selectOption('[data-field="output"]', "5120x2160");
  const note = await text(page, '[data-row="output"] [data-note]');
  assert.match(note, /^21:9 ultrawide: .* Drawn at 3840 x 1620, then scaled to the screen\.$/);
  await shot(page, "settings-output-ultrawide");
  await page.click('[data-row-step="ultrawide"][data-step="1"]');
  await page.waitForSelector('[data-row="ultrawide"] [data-note]');
  assert.match(await text(page, '[data-row="output"] [data-note]'), /Ultrawide is Off: this 21:9 output/);
  assert.match(await text(page, '[data-row="ultrawide"] [data-note]'), /Ultrawide is Off: this 21:9 output/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("switching to Chinese writes the language at once and keeps unsaved values", async () => {
  const runDir = makeRun();
  const { launcher, page } = await settingsPage(runDir);
  await page.selectOption('[data-field="reflections"]', "off");
  await tab(page, "launcher");
  await page.selectOption('[data-field="lang"]', "zh");
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
  await until(() => fs.existsSync(launcher.settings) && jq(launcher.settings, ".lang") === "zh");
  assert.equal(jq(launcher.settings, ".lang"), "zh");
  assert.equal(configparser(path.join(runDir.run, "Tervalis.ini"))["gfx.ui_language"], "zh");
  assert.match(await keysText(page), /1/, "the unsaved reflections change is still counted");
  await tab(page, "picture");
  assert.equal(await page.inputValue('[data-field="reflections"]'), "off");
  // The launcher's file-check sentence, in the page's Chinese words.
  await page.waitForFunction(() => document.querySelector('[data-status="fsr"]').textContent.startsWith("超分辨率: 未找到，在 "));
  assert.match(await text(page, '[data-status="fsr"]'), /中找不到超分辨率库/);
  await shot(page, "settings-chinese-unsaved");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("without controls.ini its three tabs are disabled under the banner", async () => {
  const runDir = makeRun({ controls: false });
  const { page } = await settingsPage(runDir);
  const disabled = await page.$$eval('.tabs [role="tab"]', (tabs) => tabs.filter((t) => t.disabled).map((t) => t.dataset.tab));
  assert.deepEqual(disabled, ["language", "window", "sound"]);
  const banner = await text(page, ".banner.info");
  assert.ok(banner.includes(runDir.run), banner);
  await shot(page, "settings-no-controls");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the upscaler folders' status lines show the file check in the page's words", async () => {
  const runDir = makeRun();
  const lib = (dir, names) => {
    fs.mkdirSync(dir, { recursive: true });
    for (const n of names) fs.writeFileSync(path.join(dir, n), "");
  };
  const fsr = path.join(runDir.dir, "ffx");
  const sl = path.join(runDir.dir, "sl");
  lib(fsr, ["amd_fidelityfx_upscaler_vk.dll"]);
  lib(sl, ["sl.interposer.dll", "sl.dlss.dll"]);
  const xess = path.join(runDir.dir, "xess");
  lib(xess, ["libxess.dll"]);
  const { launcher, page } = await settingsPage(runDir);
  const line = (which) => text(page, `[data-status="${which}"]`);
  // Nothing configured: the default folders are named.
  await page.waitForFunction(() => !/checking/.test(document.querySelector('[data-status="fsr"]').textContent));
  assert.match(await line("fsr"), /^Upscaling: not found, the upscaler library not found in .*upscalers\/fsr, .*upscalers\/fsr, .*run\/upscalers\/fsr\./);
  await page.fill('[data-field="fsr_dll"]', fsr);
  await page.fill('[data-field="dlss_dll"]', path.join(sl, "sl.interposer.dll"));
  await page.waitForFunction((d) => document.querySelector('[data-status="fsr"]').textContent.includes(`found (${d})`), fsr);
  assert.match(await line("fsr"), new RegExp(`^Upscaling: found \\(${fsr}\\)\\. Frame generation: not found, the FidelityFX files not found in ${fsr}, `));
  await page.waitForFunction(() => /lacks/.test(document.querySelector('[data-status="dlss"]').textContent));
  assert.match(await line("dlss"), new RegExp(`^DLSS: not found, ${sl} lacks sl\\.common\\.dll, nvngx_dlss\\.dll\\.`));
  // Browse asks the launcher's folder picker; the chosen folder is checked.
  await scriptPickers(launcher, [xess]);
  await page.click('[data-browse="xess_dll"]');
  await page.waitForFunction((d) => document.querySelector('[data-status="xess"]').textContent === `XeSS: found (${d})`, xess);
  assert.equal(await page.inputValue('[data-field="xess_dll"]'), xess);
  // Complete and chosen: files the game does not use are pointed out.
  lib(sl, ["sl.common.dll", "nvngx_dlss.dll", "sl.nis.dll", "sl.reflex.dll"]);
  await page.selectOption('[data-field="upscaler"]', "dlss");
  await page.waitForFunction(() => /does not use/.test(document.querySelector('[data-status="dlss"]').textContent));
  assert.match(await line("dlss"), /sl\.nis\.dll, sl\.reflex\.dll/);
  await shot(page, "settings-upscaler-files");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("every text field shows its whole placeholder; a package's run folder defaults to the launcher's folder", async () => {
  const placeholders = (page) =>
    page.$$eval('#view input[type="text"][placeholder]', (list) =>
      list.map((input) => {
        const style = getComputedStyle(input);
        const ctx = document.createElement("canvas").getContext("2d");
        ctx.font = style.font;
        const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { field: input.dataset.field, text: input.placeholder, width: ctx.measureText(input.placeholder).width, room };
      }));
  const modes = [
    ["checkout", {}, "Default: the game folder in the repository"],
    ["package", { package: true }, "Default: the launcher's folder"],
    ["checkout in Chinese", { config: { lang: "zh", skip_update_check: true } }, "默认：仓库中的游戏文件夹"],
  ];
  for (const [mode, options, runFolder] of modes) {
    const page = await openPage(await startLauncher({}, options));
    await page.click('#nav [data-page="settings"]');
    const seen = [];
    for (const tab of ["picture", "input", "launcher"]) {
      await page.click(`[data-tab="${tab}"]`);
      await page.waitForSelector(`.tabs [aria-selected="true"][data-tab="${tab}"]`);
      seen.push(...(await placeholders(page)));
    }
    assert.equal(seen.find((p) => p.field === "game_dir")?.text, runFolder, mode);
    assert.equal(seen.some((p) => p.field === "repo_dir"), !mode.startsWith("package"), `${mode}: the repository row`);
    for (const p of seen) assert.ok(p.width <= p.room, `${mode}: ${p.field}'s "${p.text}" needs ${p.width} px of ${p.room}`);
    await page.click('[data-tab="launcher"]');
    await shot(page, `settings-placeholders-${mode.replaceAll(" ", "-")}`);
    assert.deepEqual(page.problems, []);
    await page.close();
  }
});
