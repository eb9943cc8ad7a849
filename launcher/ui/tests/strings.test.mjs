// The string tables and the lookup, run in Node on the page's own sources
// (compiled with the TypeScript compiler into a scratch folder).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { compileSources } from "./compile_sources.mjs";

let compiled;
let en, zh, i18n;
let locale = null; // what the stubbed read_locale answers

before(async () => {
  compiled = compileSources(["i18n.ts", "ipc.ts", "strings/en.ts", "strings/zh.ts"]);
  // Just enough of a page for the lookup: the document's language and a
  // command channel that answers the locale commands.
  const classes = new Set();
  globalThis.window = {};
  globalThis.document = { documentElement: { lang: "en", classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) } } };
  globalThis.fetch = async (url) => {
    const name = decodeURIComponent(String(url).split("/").pop());
    const answer = name === "list_locales" ? [{ code: "de", name: "Deutsch" }, { code: "en" }, { code: "pt" }] : locale;
    const ok = answer !== null;
    return { ok, headers: new Map(), json: async () => (ok ? answer : "no such file") };
  };
  ({ en } = await compiled.load("strings/en.ts"));
  ({ zh } = await compiled.load("strings/zh.ts"));
  i18n = await compiled.load("i18n.ts");
});

after(() => compiled.remove());

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("both built-in tables hold the same keys with the same placeholders", () => {
  assert.deepEqual(Object.keys(zh).sort(), Object.keys(en).sort());
  for (const key of Object.keys(en)) {
    assert.match(key, /^(brand|window|nav|keys|common|play|setup|mods|settings|about)\.[a-zA-Z0-9_.]+$/, key);
    assert.ok(en[key].trim(), `English text of ${key}`);
    assert.ok(zh[key].trim(), `Chinese text of ${key}`);
    assert.deepEqual(placeholders(zh[key]), placeholders(en[key]), `placeholders of ${key}`);
  }
  // Chinese is written out, not copied: apart from names and units, texts differ.
  const copied = Object.keys(en).filter((k) => en[k] === zh[k] && /[a-z]{4}/.test(en[k]) && !/^(brand|window)\./.test(k));
  assert.ok(copied.length < 10, `texts left in English: ${copied.join(", ")}`);
});

test("lookup: placeholders, a missing value, then English, then the key", async () => {
  const { t, setLanguage, loadLanguageList, languageList } = i18n;
  await loadLanguageList();
  assert.deepEqual(languageList(), [
    { code: "en", name: "English" },
    { code: "zh", name: "中文" },
    { code: "de", name: "Deutsch" },
    { code: "pt", name: "pt" },
  ]);
  assert.equal(t("common.choose", { label: "Run folder" }), "Choose: Run folder");
  assert.equal(t("mods.clashMany", { winner: "a", count: 3 }), "a is used over {loser}: 3 files");
  assert.equal(t("no.such.key"), "no.such.key");

  await setLanguage("zh");
  assert.equal(document.documentElement.lang, "zh-CN");
  assert.equal(t("nav.updateTo", { version: "1.2" }), "更新到 1.2");

  locale = { code: "de", name: "Deutsch", strings: { "nav.play": "Spielen", "nav.setup": 7 } };
  await setLanguage("de");
  assert.equal(document.documentElement.lang, "de");
  assert.equal(t("nav.play"), "Spielen");
  assert.equal(t("nav.setup"), "Setup", "a text that is not a string falls back to English");
  assert.equal(t("no.such.key"), "no.such.key");

  // An unreadable locale file shows English; a code that is not listed becomes English.
  locale = null;
  await setLanguage("pt");
  assert.equal(t("nav.play"), "Play");
  await setLanguage("xx");
  assert.equal(document.documentElement.lang, "en");
});
