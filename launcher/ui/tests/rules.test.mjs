// The page's value rules in Node, on its own sources (compiled with the
// TypeScript compiler into a scratch folder): how settings rows read and write
// their keys, picture sizes and shapes, and the Mods screen's number forms
// and browse items without repeats.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { compileSources } from "./compile_sources.mjs";

let compiled, values, rows, mods;

before(async () => {
  compiled = compileSources(["screens/settings_values.ts", "screens/settings_rows.ts", "screens/mods_data.ts"]);
  values = await compiled.load("screens/settings_values.ts");
  rows = await compiled.load("screens/settings_rows.ts");
  mods = await compiled.load("screens/mods_data.ts");
});

after(() => compiled.remove());

const row = (id) => rows.settingsTabs(true).flatMap((tab) => tab.rows).find((r) => r.id === id);
const lookIn = (map) => (sec, key) => map[`${sec}.${key}`];

test("rows read the file's text (or their default) and write it back in their kind", () => {
  const cases = [
    // row, the file's keys, the form value read, the form value written, the key texts written
    ["output", {}, "console", "5120x2160", ["5120x2160"]],
    ["output", { "qorn.output": "2560x1080" }, "2560x1080", "2560x1080", ["2560x1080"]],
    ["ultrawide", {}, "1", "0", ["off"]],
    ["ultrawide", { "qorn.ultrawide": "OFF" }, "0", "1", ["auto"]],
    ["smooth_step", { "qorn.smooth_step": "yes" }, "1", "0", ["0"]],
    ["smooth_step", { "qorn.smooth_step": "no" }, "0", "1", ["1"]],
    ["fps_target", { "qorn.fps60": "0", "qorn.fps120": "1" }, "120", "60", ["1", "0", "0"]],
    ["fps_target", { "qorn.fps60": "true" }, "60", "30", ["0", "0", "0"]],
    ["size", {}, "1280\n720", "100\n100", ["320", "320"]],
    ["size", {}, "1280\n720", "\n99999", ["1280", "16384"]],
    ["size", {}, "1280\n720", "0\nabc", ["1280", "720"]],
    ["fps_limit", {}, "auto", "5000", ["1000"]],
    ["fps_limit", { "display.fps_limit": "AUTO" }, "auto", "0", ["0"]],
    ["fps_limit", { "display.fps_limit": "144" }, "144", "fast", ["60"]],
    ["volume", { "audio.volume": "1.5" }, "150", "151", ["1.51"]],
    ["volume", { "audio.volume": "7" }, "200", "0", ["0.00"]],
    ["volume", { "audio.volume": "loud" }, "0", "100", ["1.00"]],
    ["haptic_strength", {}, "-1", "500", ["100"]],
    ["haptic_strength", {}, "-1", "x", ["0"]],
    ["save_dir", {}, "", " C:\\Games\\saves ", ["C:/Games/saves"]],
    ["mods_registry", {}, "", "  https://a/b  ", ["https://a/b"]],
  ];
  for (const [id, file, read, value, written] of cases) {
    const r = row(id);
    const lookup = r.key === "mods_registry" ? lookIn({}) : lookIn(file);
    assert.equal(values.readRow(r, lookup, "en"), read, `${id} reads ${JSON.stringify(file)}`);
    const w = values.rowWrites(r, value, "game");
    assert.deepEqual(w.map((x) => x.value), written, `${id} writes ${JSON.stringify(value)}`);
  }
  assert.deepEqual(values.rowWrites(row("fps_target"), "60", "game").map((w) => w.key), ["fps60", "fps120", "fps240"]);
  assert.deepEqual(values.rowWrites(row("preset"), "", "game"), []);
});

test("output sizes, shapes, notes and the monitor", () => {
  const { outputSize, shapeOf, drawnAt, isWide, outputNote, monitorSize } = values;
  assert.deepEqual(outputSize(" 4K "), { w: 3840, h: 2160 });
  assert.deepEqual(outputSize("3440 X 1440"), { w: 3440, h: 1440 });
  assert.equal(outputSize("window"), null);
  const shapes = [["1920x1080", "16:9"], ["1920x1200", "16:10"], ["2560x1080", "21:9"], ["3440x1440", "21:9"], ["5120x1440", "32:9"], ["1280x1024", "1.25:1"]];
  for (const [s, shape] of shapes) assert.equal(shapeOf(outputSize(s)), shape, s);
  assert.equal(isWide(outputSize("1920x1200")), false);
  assert.deepEqual(drawnAt(outputSize("5120x2160")), { w: 3840, h: 1620 });
  assert.deepEqual(drawnAt(outputSize("5120x1440")), { w: 3840, h: 1080 });
  assert.equal(drawnAt(outputSize("3840x1600")), null);
  const monitor = monitorSize(1707, 960, 1.5);
  assert.deepEqual(monitor, { w: 2560, h: 1440 }, "device pixels, an odd last unit dropped");
  assert.equal(outputNote("window", true, monitor).key, "settings.note.window");
  assert.equal(outputNote("3440x1440", false, monitor).key, "settings.note.wideOff");
  assert.equal(outputNote("3440x1440", true, monitor).drawn, undefined);
  assert.equal(outputNote("1080p", true, { w: 3440, h: 1440 }).key, "settings.note.monitorWide");
  assert.equal(outputNote("1080p", true, monitor), null);
});

test("a preset matches by number, by case and by whether occlusion is on", () => {
  const form = { ...rows.PRESETS.high, render_ratio: "0.670", quality: " Docked ", ambient_occlusion: "yes" };
  assert.equal(values.matchingPreset((id) => form[id]), "high");
  assert.equal(values.matchingPreset((id) => ({ ...form, shadow_size: "2048" })[id]), "");
  assert.equal(values.matchingPreset((id) => rows.PRESETS.low[id]), "low");
});

test("the Mods screen's number forms and browse items without repeats", () => {
  const { formatBytes, formatCount, newItems, itemKey, installedCopy } = mods;
  assert.deepEqual([10, 1536, 5 * 1024 ** 2, 3.25 * 1024 ** 3].map(formatBytes), ["1 KB", "2 KB", "5.0 MB", "3.3 GB"]);
  assert.deepEqual([999, 1500, 2_340_000].map(formatCount), ["999", "1.5k", "2.3M"]);
  const item = (source, id, gb = null, page = `https://m/${id}`) => ({ source, id, gamebanana_id: gb, page_url: page });
  const shown = [item("registry", "r1", "55")];
  const got = newItems(shown, [item("gamebanana", "55"), item("registry", "r2"), item("registry", "r2"), item("gamebanana", "56")]);
  assert.deepEqual(got.map(itemKey), ["registry:r2", "gb:56"]);
  const installed = [{ folder: "A", gamebanana_id: "56" }, { folder: "B", page_url: "https://m/r2" }];
  assert.equal(installedCopy(installed, item("gamebanana", "56")).folder, "A");
  assert.equal(installedCopy(installed, item("registry", "r2")).folder, "B");
  assert.equal(installedCopy(installed, item("registry", "r3")), undefined);
});
