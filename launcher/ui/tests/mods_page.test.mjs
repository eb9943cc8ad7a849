// The Mods screen against the real launcher over a run folder of mods:
// archives made by zip and 7z go through the install offer, and `ls` of the
// mods folder shows what each change did on disk.
//
// The browse case answers the browse and download commands at the page, with
// the shapes the launcher answers: the screen's paging, repeats and errors
// need answers no test server gives on cue. The commands themselves run
// against the tests' HTTPS server in launcher_net_bridge_test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { askLauncher, openPage, scriptPickers, shot, startLauncher, text, until } from "./page_support.mjs";

function write(file, body = "x") {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, body);
}

// A checkout stand-in, a run folder with two mods (the second with a code
// patch, both holding the same file) and the archives to install from.
function makeRun() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-mods-"));
  write(path.join(dir, "repo/recomp/games/qorn/config.py"), "");
  write(path.join(dir, "repo/runtime/CMakeLists.txt"), "");
  const run = path.join(dir, "run");
  write(path.join(run, "Tervalis.ini"), "; the runtime's settings\n[mods]\nexefs_order = Alternate\n");
  write(path.join(run, "mods/Alpha/romfs/data/shared.bin"));
  write(path.join(run, "mods/Beta/romfs/data/shared.bin"));
  write(path.join(run, "mods/Beta/exefs/speed.ips"), "PATCHEOF");
  const src = path.join(dir, "src");
  write(path.join(src, "pack/Gamma/romfs/data/g.bin"));
  write(path.join(src, "pack/Delta/romfs/data/d.bin"));
  write(path.join(src, "one/Epsilon/romfs/data/e.bin"));
  execFileSync("zip", ["-qr", path.join(dir, "pack.zip"), "Gamma", "Delta"], { cwd: path.join(src, "pack") });
  execFileSync("7z", ["a", "-bd", "-y", path.join(dir, "one.7z"), "Epsilon"], { cwd: path.join(src, "one"), stdio: "ignore" });
  return { dir, run, mods: path.join(run, "mods"), config: { repo_dir: path.join(dir, "repo"), game_dir: run, lang: "en", mods_browse: true, mods_registry: "https://registry.example/mods.json" } };
}

const ls = (dir) => fs.readdirSync(dir).sort();

async function modsPage(runDir, stubs = {}) {
  const launcher = await startLauncher({}, { config: runDir.config, testHooks: true });
  const page = await openPage(launcher, { stubs });
  await page.click('#nav [data-page="mods"]');
  await page.waitForSelector(".mod-list .mod");
  return { launcher, page };
}

const answer = (page, yes) => page.click(`[data-answer="${yes ? "yes" : "no"}"]`);
const modOrder = (page) => page.$$eval(".mod-list .mod", (cards) => cards.map((c) => c.dataset.folder));

// Browse items as the launcher will write them.
const item = (source, id, name, extra = {}) => ({
  source,
  id,
  gamebanana_id: source === "gamebanana" ? id : null,
  name,
  author: "someone",
  version: "1.0",
  category: "Skins",
  summary: `${name}, briefly`,
  thumbnail_url: null,
  page_url: `https://mods.example/${id}`,
  updated_at: 1760000000,
  downloads: 12345,
  likes: 67,
  views: null,
  ...extra,
});

test("installs from zip and 7z archives, reorder and delete ask first, and leaving drops a pending offer", async () => {
  const runDir = makeRun();
  const { launcher, page } = await modsPage(runDir);
  assert.deepEqual(await modOrder(page), ["Alpha", "Beta"]);
  const order = await text(page, ".order-text");
  assert.match(order, /the usual order for these patches/, "exefs_order Alternate reads the alternate wording");
  assert.match(await text(page, ".clashes summary"), /Alpha is used over Beta: 1 file/);

  // The zip: two candidates, one renamed, the other unticked, "win" on.
  await scriptPickers(launcher, [path.join(runDir.dir, "pack.zip")]);
  await page.click('[data-act="add-archive"]');
  await page.waitForSelector(".card.install");
  assert.match(await text(page, ".card.install"), /2 mods found/);
  assert.equal(ls(runDir.mods).filter((n) => n.startsWith(".tv-install-")).length, 1, "the archive is staged in the mods folder");
  await page.fill('[data-act="pick-name"][data-rel="Gamma"]', "  Shiny Gamma  ");
  await page.uncheck('[data-act="pick"][data-rel="Delta"]');
  await page.check('[data-act="win"]');
  await shot(page, "mods-install-offer");
  await page.click('[data-act="install"]');
  await page.waitForSelector(".toast-line.ok");
  assert.equal(await text(page, ".toast-line.ok"), "Installed: Shiny Gamma.");
  await page.waitForFunction(() => !document.querySelector(".card.install") && document.querySelectorAll(".mod-list .mod").length === 3);
  assert.deepEqual(ls(runDir.mods), ["01-Shiny Gamma", "02-Alpha", "03-Beta"], "the new mod wins: its folder comes first");
  assert.deepEqual(await modOrder(page), ls(runDir.mods));

  // Moving down asks before anything is renamed; no leaves the folders alone.
  assert.equal(await page.isDisabled('.mod[data-folder="01-Shiny Gamma"] [data-act="up"]'), true);
  await page.click('.mod[data-folder="01-Shiny Gamma"] [data-act="down"]');
  await page.waitForSelector("#dialog:not([hidden])");
  assert.equal(await text(page, ".dialog-text"), "Reordering renames the mod folders. Go on?");
  await answer(page, false);
  assert.deepEqual(ls(runDir.mods), ["01-Shiny Gamma", "02-Alpha", "03-Beta"]);
  await page.click('.mod[data-folder="01-Shiny Gamma"] [data-act="down"]');
  await answer(page, true);
  await page.waitForSelector('.mod[data-folder="01-Alpha"]');
  assert.deepEqual(ls(runDir.mods), ["01-Alpha", "02-Shiny Gamma", "03-Beta"]);

  // Delete asks with the mod's name and removes its folder.
  await page.click('.mod[data-folder="03-Beta"] [data-act="delete"]');
  assert.equal(await text(page, ".dialog-text"), "Delete Beta and all its files? This cannot be undone.");
  await answer(page, true);
  await page.waitForSelector(".toast-line.ok >> text=Beta was deleted.");
  assert.deepEqual(ls(runDir.mods), ["01-Alpha", "02-Shiny Gamma"]);

  // The 7z: an offer left pending is dropped, staging and all, when the screen is left.
  await scriptPickers(launcher, [path.join(runDir.dir, "one.7z")]);
  await page.click('[data-act="add-archive"]');
  await page.waitForSelector(".card.install");
  assert.match(await text(page, ".card.install"), /1 mod found/);
  assert.equal(ls(runDir.mods).filter((n) => n.startsWith(".tv-install-")).length, 1);
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('.tabs [data-tab="picture"]');
  await until(() => !ls(runDir.mods).some((n) => n.startsWith(".tv-install-")));
  assert.deepEqual(ls(runDir.mods), ["01-Alpha", "02-Shiny Gamma"]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("an install with every candidate unticked calls nothing; a running game locks the changing buttons", async () => {
  const runDir = makeRun();
  let installs = 0;
  let state = "idle";
  const { launcher, page } = await modsPage(runDir, {
    game_status: () => ({ body: { state, code: null, crashed: false, files: [], message: "", done: 0, total: 0 } }),
  });
  await page.route("**/cmd/mods_install", (route) => (++installs, route.continue()));
  await scriptPickers(launcher, [path.join(runDir.dir, "pack.zip")]);
  await page.click('[data-act="add-archive"]');
  await page.waitForSelector(".card.install");
  await page.uncheck('[data-act="pick"][data-rel="Gamma"]');
  await page.uncheck('[data-act="pick"][data-rel="Delta"]');
  await page.click('[data-act="install"]');
  await page.waitForSelector(".toast-line.error");
  assert.equal(await text(page, ".toast-line.error"), "No mod was found in it.");
  assert.equal(installs, 0);
  await page.click('[data-act="cancel"]');
  await page.waitForFunction(() => !document.querySelector(".card.install"));

  state = "running";
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('.tabs [data-tab="picture"]');
  await page.click('#nav [data-page="mods"]');
  await page.waitForSelector(".banner.warn >> text=The game is running");
  for (const sel of ['[data-act="add-archive"]', '[data-act="add-folder"]', '.mod[data-folder="Alpha"] [data-act="delete"]', '.mod[data-folder="Alpha"] [data-act="romfs"]'])
    assert.equal(await page.isDisabled(sel), true, sel);
  assert.equal(await page.isDisabled('.mod[data-folder="Alpha"] [data-act="open"]'), false);
  await shot(page, "mods-game-running");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("browse: the site's error with the featured items, a repeat shown once, then details and a download into the offer", async () => {
  const runDir = makeRun();
  const featured = item("registry", "r1", "Featured Pack", { gamebanana_id: "555" });
  const pages = {
    1: { items: [featured, item("gamebanana", "555", "Featured Pack (site)")], has_more: true, page: 1, registry_error: null, gamebanana_error: null },
    2: { items: [item("gamebanana", "555", "Again"), item("gamebanana", "777", "Second")], has_more: false, page: 2, registry_error: null, gamebanana_error: "Could not reach the mod site." },
  };
  const asked = [];
  let release;
  const downloadGate = new Promise((r) => (release = r));
  let download = null;
  const { launcher, page } = await modsPage(runDir, {
    mods_browse: (req) => {
      const args = JSON.parse(req.postData());
      asked.push(args);
      return { body: pages[args.page] };
    },
    mods_browse_detail: {
      item: featured,
      description: "A long description.",
      screenshots: [],
      files: [{ id: "f1", name: "pack.zip", url: "https://mods.example/pack.zip", size_bytes: 2048, sha256: null, description: "the pack", added_at: 1760000000 }],
    },
  });
  // The download stand-in waits for the test, then opens a real install session.
  await page.route("**/cmd/mods_download", async (route) => {
    download = JSON.parse(route.request().postData());
    await downloadGate;
    const r = await askLauncher(launcher, "mods_inspect", { path: path.join(runDir.dir, "pack.zip") });
    return route.fulfill({ status: r.ok ? 200 : 400, contentType: "application/json", body: JSON.stringify(r.body) });
  });
  await page.click('[data-tab="browse"]');
  await page.waitForSelector(".browse-item");
  assert.deepEqual(asked[0], { source: "all", sort: "likes", query: "", page: 1 });
  assert.equal(await page.locator(".browse-item").count(), 1, "the site's copy of a featured mod is the same mod");
  await page.click('[data-act="more"]');
  await page.waitForSelector(".banner.danger >> text=GameBanana could not be reached: Could not reach the mod site.");
  assert.deepEqual(await page.$$eval(".browse-item .mod-name", (n) => n.map((x) => x.textContent)), ["Featured Pack", "Second"]);
  assert.equal(await text(page, '[data-act="more"]'), "Try again");
  await shot(page, "mods-browse-site-error");
  await page.click('[data-act="more"]');
  await until(() => asked.length === 3);
  assert.equal(asked[2].page, 2, "Try again asks for the same page");

  await page.click(`.browse-item[data-key="gb:555"] [data-act="details"]`);
  await page.waitForSelector(".card.files");
  assert.match(await text(page, ".card.files"), /pack\.zip/);
  await page.click('[data-act="download"]');
  // The file has no checksum: the page asks first.
  await page.waitForSelector(".dialog-text >> text=pack.zip comes without a checksum");
  await page.click('[data-answer="yes"]');
  await page.waitForSelector(".card.work >> text=Downloading…");
  await shot(page, "mods-download-running");
  assert.deepEqual(Object.keys(download), ["item", "file", "unverified"]);
  assert.equal(download.unverified, true);
  assert.equal(download.file.id, "f1");
  release();
  await page.waitForSelector(".card.install");
  assert.equal(await text(page, ".install-source"), "Featured Pack");
  assert.equal(await page.getAttribute('[role="tab"][aria-selected="true"]', "data-tab"), "installed");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("with browsing off there is no tab row", async () => {
  const runDir = makeRun();
  runDir.config.mods_browse = false;
  const { page } = await modsPage(runDir);
  assert.equal(await page.locator(".tabs").count(), 0);
  await page.close();
});
