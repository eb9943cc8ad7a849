// Every screen of the page in Chinese against real launchers (a checkout with a dump, a release
// package, a folder without the game's set-up, a release host that cannot be reached), each
// Settings tab and the set-up's own sentences: no English word may show outside names, paths,
// code and key glyphs. The Setup screen of both modes is also shot in English.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { openPage, SHOTS, startLauncher } from "./page_support.mjs";

const TESTS = path.join(path.dirname(new URL(import.meta.url).pathname), "../../tests");

// Names the page shows as they are, in every language: products, sites, formats, tools.
const NAMES = new Set(
  `Tervalis GameBanana Corvane RomFS ExeFS exefs romfs DLC DLSS FSR XeSS NIS HDR SDR Vulkan GPU CPU FPS fps Hz
   MiB GB MB KiB ms Steam LLVM clang cl CMake Ninja uv Python Git NET SDK Visual Studio FidelityFX Streamline
   AVX FMA SSE POPCNT CMPXCHG nup ini zip rar ASTC BC DLAA TAAU Joy Con PATH AMD NVIDIA Intel English`.split(/\s+/),
);
// The test dump's own labels (its update folder), shown as the player's files name them.
const DUMP_LABELS = new Set(["beta"]);

const fixtures = [];
after(() => fixtures.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

function write(file, body = "") {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, body);
}

function fixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-zh-walk-"));
  fixtures.push(dir);
  const repo = path.join(dir, "repo");
  write(path.join(repo, "recomp/games/qorn/config.py"), "BUILDS = {\n    '0123456789abcdef0123456789abcdef01234567': '2.0.0',\n}\n");
  write(path.join(repo, "runtime/CMakeLists.txt"));
  execFileSync("python3", [path.join(TESTS, "make_dump_tree.py"), path.join(dir, "dumps")]);
  return { dir, repo, dumps: path.join(dir, "dumps"), env: { ZELK_FS_ROMFS_FILES: "1" } };
}

// The page's words for the player: text and the attributes that show, without code, paths,
// logs, typed values and key glyphs.
async function shownTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const skip = (el) => el.closest("code, pre, kbd, input, textarea, .path, .log, [hidden]");
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (el && !skip(el) && n.textContent.trim()) out.push(n.textContent.trim());
    }
    for (const el of document.querySelectorAll("[title], [placeholder], [aria-label], [data-help]"))
      for (const a of ["title", "placeholder", "aria-label", "data-help"]) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    for (const el of document.querySelectorAll("option")) out.push(el.textContent.trim());
    return out;
  });
}

function englishWords(texts) {
  const found = [];
  for (const text of texts) {
    // Paths, file names, addresses and version figures are not words of the page.
    const plain = text
      .replace(/https?:\/\/\S+/g, " ")
      .replace(/\S*[\\/]\S*/g, " ")
      .replace(/\S+\.(ini|json|log|txt|exe|dll|so|py|zip|nup|arc|png|toml)\b/gi, " ")
      // Commands to type, ids and figures with digits in them.
      .replace(/\b(apt-get|winget) install \S+/g, " ")
      .replace(/\S*\d\S*/g, " ");
    for (const word of plain.match(/[A-Za-z]{2,}/g) ?? [])
      if (!NAMES.has(word) && !DUMP_LABELS.has(word)) found.push(`${word} in "${text}"`);
  }
  return found;
}

// Opens each screen and state the walk asks for and collects what is English on it.
async function walk(launcher, steps) {
  const page = await openPage(launcher);
  const problems = [];
  for (const [name, go] of steps) {
    await go(page);
    await page.waitForTimeout(0);
    for (const word of englishWords(await shownTexts(page))) problems.push(`${name}: ${word}`);
  }
  assert.deepEqual(page.problems, []);
  return { page, problems };
}

// What each screen shows once its answers are in.
const READY = { play: ".install-card", setup: "#setup-title", mods: "#view .panel.mods", about: "#about-version", settings: ".tab-body" };
// Play is the first screen where there is a problem to show (its button stays disabled then).
const nav = (screen) => async (page) => {
  const item = page.locator(`#nav [data-page="${screen}"]`);
  if (!(await item.getAttribute("class")).includes("active")) await item.click();
  await page.waitForSelector(`#nav .nav-item.active[data-page="${screen}"]`);
  await page.waitForSelector(READY[screen]);
};

test("every screen and Settings tab of a checkout with a dump speaks Chinese", async () => {
  const fx = fixture();
  const launcher = await startLauncher({}, {
    env: fx.env,
    config: { repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "mixed"), lang: "zh", skip_update_check: true },
  });
  const steps = [
    ["play", nav("play")],
    ["setup", async (page) => (await nav("setup")(page), await page.waitForSelector("#steps-card"))],
    ["mods", nav("mods")],
    ["about", nav("about")],
    ["settings", nav("settings")],
  ];
  const { page, problems } = await walk(launcher, steps);
  // Every Settings tab that opens, and the reason on those that cannot yet.
  await nav("settings")(page);
  for (const tab of await page.$$eval("[data-tab]", (list) => list.map((b) => ({ id: b.dataset.tab, off: b.disabled })))) {
    if (tab.off) continue;
    await page.click(`[data-tab="${tab.id}"]`);
    for (const word of englishWords(await shownTexts(page))) problems.push(`settings/${tab.id}: ${word}`);
  }
  await page.close();
  assert.deepEqual(problems, []);
});

test("a release package, a folder without the game's set-up and an offline release check speak Chinese", async () => {
  const fx = fixture();
  const problems = [];
  const packaged = await startLauncher({}, {
    package: true,
    env: fx.env,
    config: { dump_dir: path.join(fx.dumps, "mixed"), lang: "zh", skip_update_check: true },
  });
  write(path.join(packaged.dir, "tools/build/dump_hashes.json"), JSON.stringify({ main_build_id: "0123456789ABCDEF0123456789ABCDEF01234567", version: "2.0.0" }));
  let run = await walk(packaged, [
    ["package/setup", async (page) => (await nav("setup")(page), await page.waitForSelector("#steps-card"))],
    ["package/play", nav("play")],
    ["package/settings", async (page) => (await nav("settings")(page), await page.click('[data-tab="launcher"]'))],
    // The package lacks its Python here: the set-up's own error sentence.
    ["package/setup-error", async (page) => {
      await nav("setup")(page);
      await page.click("#setup-run");
      await page.waitForSelector("#setup-error");
    }],
  ]);
  problems.push(...run.problems);
  await run.page.close();

  const wrong = await startLauncher({}, {
    env: fx.env,
    config: { repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "wrong_version"), lang: "zh", skip_update_check: true },
  });
  run = await walk(wrong, [["bad-dump/play", nav("play")], ["bad-dump/setup", nav("setup")]]);
  problems.push(...run.problems);
  await run.page.close();

  const bare = await startLauncher({}, {
    env: { ...fx.env, TERVALIS_RELEASE_API: "https://127.0.0.1:1", TERVALIS_RELEASE_OWNER: "o", TERVALIS_RELEASE_REPO: "r" },
    config: { repo_dir: path.join(fx.dir, "nowhere"), dump_dir: path.join(fx.dumps, "wrong_version"), lang: "zh", skip_update_check: true },
  });
  run = await walk(bare, [
    ["no-repo/play", nav("play")],
    ["no-repo/setup", nav("setup")],
    ["no-repo/mods", nav("mods")],
    ["no-repo/settings", nav("settings")],
    ["offline/about", async (page) => {
      await nav("about")(page);
      await page.click("#check-now");
      await page.waitForSelector(".net-offline");
    }],
  ]);
  problems.push(...run.problems);
  // The technical text stays behind the detail.
  assert.match(await run.page.locator(".net-offline details code").textContent(), /^Could not reach Corvane: curl: \(7\)/);
  await run.page.close();
  assert.deepEqual(problems, []);
});

test("the Setup screen in checkout and in package mode (shots)", async () => {
  const fx = fixture();
  const checkout = await startLauncher({}, {
    env: fx.env,
    config: { repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "mixed"), lang: "en", skip_update_check: true },
  });
  const packaged = await startLauncher({}, {
    package: true,
    env: fx.env,
    config: { dump_dir: path.join(fx.dumps, "mixed"), lang: "en", skip_update_check: true },
  });
  const bare = await startLauncher({}, { env: fx.env, config: { lang: "en", skip_update_check: true } });
  for (const [launcher, name, lang] of [
    [checkout, "setup-checkout", "en"], [packaged, "setup-package", "en"], [bare, "setup-no-repository", "en"],
  ]) {
    const page = await openPage(launcher, { screen: { width: 1080, height: 2600 } });
    // Tall enough for the whole screen: the view scrolls inside the window.
    await page.setViewportSize({ width: 1080, height: 2600 });
    await nav("setup")(page);
    if (name !== "setup-no-repository") await page.waitForSelector("#steps-card");
    const text = await page.innerText("#view");
    if (name === "setup-package") {
      // Package mode: the package's three steps, no build tools to install, no recompile hour.
      assert.doesNotMatch(text, /Build tools|an hour or more|30 GB/);
      assert.match(text, /brings the build tools ready-made/);
      assert.deepEqual(await page.$$eval("#steps-card [data-step]", (l) => l.map((s) => s.dataset.step)), ["build", "shaders", "ini"]);
    } else if (name === "setup-checkout") {
      assert.match(text, /Build tools/);
    } else {
      assert.equal(await page.locator("#choose-repo").count(), 1);
    }
    await page.screenshot({ path: path.join(SHOTS, `${name}-${lang}.png`) });
    await page.close();
  }
});
