// The launcher's page in a real browser: Debian's Chromium, headless, driven
// by playwright-core against the launcher's own browser bridge. Commands the
// launcher does not answer yet (the mod list) are stubbed per test.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { askLauncher, openPage, releaseEnv, shot, startHttpsRig, startLauncher, text, until } from "./page_support.mjs";

// The language in the launcher's settings file, once the save has landed.
async function storedLanguage(launcher, want = "zh") {
  const read = () => {
    try {
      return JSON.parse(fs.readFileSync(launcher.settings, "utf8")).lang;
    } catch {
      return ""; // not written yet
    }
  };
  await until(() => read() === want);
  return read();
}

const focusedInfo = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName, field: el?.dataset.field ?? "", page: el?.dataset.page ?? "", folder: el?.closest(".mod")?.dataset.folder ?? "" };
  });

test("a first start without settings opens Setup with its first-run title", async () => {
  const page = await openPage(await startLauncher());
  assert.equal(await text(page, "#setup-title"), "Welcome! Let's set up your game");
  assert.equal(await text(page, "#screen-title"), "Setup");
  assert.equal(await page.evaluate(() => document.body.dataset.screen), "panel");
  assert.equal(await page.title(), "Tervalis");
  // Without a repository Setup shows its title, what the launcher's folder lacks and the way on;
  // the key bar ends with Back.
  assert.match(
    await text(page, "#view .banner.danger"),
    /^The game cannot be built here: \/.+ has no recomp\/games\/qorn\/config\.py and runtime\/CMakeLists\.txt \(the game's recompilation set-up\)\. Choose the repository folder that has it, or use a release package\.$/,
  );
  assert.equal(await text(page, "#choose-repo"), "Choose the repository folder…");
  assert.match(await text(page, "#keys"), /Back/);
  await shot(page, "first-run-setup");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("keyboard: groups, steps, tabs, Back and the discard question", async () => {
  const page = await openPage(await startLauncher());
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('.tabs [aria-selected="true"][data-tab="picture"]');

  // E and Q walk the tab row, wrap around at both ends and pass over the tabs
  // of controls.ini, which this run folder does not have yet.
  const tabNow = () => page.getAttribute('.tabs [aria-selected="true"]', "data-tab");
  await page.keyboard.press("e");
  assert.equal(await tabNow(), "frameRate");
  await page.keyboard.press("q");
  assert.equal(await tabNow(), "picture");
  await page.keyboard.press("q");
  assert.equal(await tabNow(), "launcher");
  await page.keyboard.press("e");
  assert.equal(await tabNow(), "picture");
  await page.keyboard.press("q");

  // Down and Up move between fields; Left and Right leave a number field alone.
  await page.focus('[data-field="jobs"]');
  await page.keyboard.press("ArrowRight");
  assert.equal((await focusedInfo(page)).field, "jobs");
  await page.keyboard.press("ArrowDown");
  assert.equal((await focusedInfo(page)).field, "minimize_on_play");
  await page.keyboard.press("ArrowDown");
  assert.equal((await focusedInfo(page)).field, "build_pipelines");
  await page.keyboard.press("ArrowUp");
  assert.equal((await focusedInfo(page)).field, "minimize_on_play");

  // Right toggles a check box, which makes the screen unsaved.
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.isChecked('[data-field="minimize_on_play"]'), true);
  assert.match(await text(page, "#keys"), /1 unsaved change/);

  // Escape asks before leaving; Escape again answers no and stays.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#dialog:not([hidden])");
  assert.equal(await text(page, ".dialog-text"), "Leave without saving your changes?");
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.answer), "no");
  await shot(page, "settings-discard-dialog");
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#dialog"), true);
  assert.equal(await text(page, "#screen-title"), "Settings");

  // Left toggles back: no changes, so Escape leaves at once for Play.
  await page.focus('[data-field="minimize_on_play"]');
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.isChecked('[data-field="minimize_on_play"]'), false);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.body.dataset.screen === "title" && document.activeElement?.dataset.page);
  assert.equal(await text(page, "#screen-title"), "Tervalis");
  // On the title screen the focus sits in the navigation, and Backspace on Play does nothing.
  // it returns to the item it last held.
  assert.equal((await focusedInfo(page)).page, "settings");
  await page.keyboard.press("ArrowDown");
  assert.equal((await focusedInfo(page)).page, "about");
  await page.keyboard.press("Backspace");
  assert.equal(await page.evaluate(() => document.body.dataset.screen), "title");
  await shot(page, "play-title");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("Play in the navigation starts the game, and is disabled while it runs; a newer release adds an update item", async () => {
  const config = { repo_dir: "", dump_dir: "/games/dump", game_dir: "", jobs: 0, minimize_on_play: false, skip_update_check: false, runner: "", lang: "en", game_art: false, build_pipelines: false, pipelines_driver: "", pipelines_cold_log: 0, mods_browse: false, mods_registry: "" };
  let plays = 0;
  let state = "idle";
  // The release check is the launcher's own, against the test's HTTPS server.
  const rig = await startHttpsRig((base) => ({
    "/repos/owner/repo/releases/latest": {
      body: JSON.stringify({ tag_name: "v2.0.0", name: "", assets: [{ name: "Tervalis-2.0.0-linux-x64.zip", browser_download_url: `${base}/p.zip`, size: 1 }] }),
    },
  }));
  const env = releaseEnv(rig);
  const page = await openPage(await startLauncher({}, { env, package: true }), {
    stubs: {
      get_config: config,
      get_overview: { repo_dir: "/repo", repo_ok: true, game_dir: "/repo/work/play", exe: "/repo/Tervalis", exe_exists: true },
      setup_status: { progress: { state: "done", step: "", done: 0, total: 0, message: "" }, steps: [], complete: true, tools: [], log: [], jobs: 1, package: true, cpu_problem: null, cpu_note: null },
      validate_dump: { errors: [], candidates: [], chosen: { kind: "base", version: "", path: "/games/dump", ok: true, checks: [] }, dlc_dir: null, dlc: [] },
      game_status: () => ({ body: { state, code: null, crashed: false, files: [], message: "", done: 0, total: 0 } }),
      play: () => (++plays, { body: null }),
    },
  });
  assert.equal(await page.evaluate(() => document.body.dataset.screen), "title", "game files chosen: the page opens on Play");
  await page.waitForSelector('#nav [data-page="update"]');
  assert.equal(await text(page, '#nav [data-page="update"]'), "Update to 2.0.0");
  await shot(page, "play-ready-update");
  await page.keyboard.press("Enter");
  await page.click('#nav [data-page="play"]');
  await until(() => plays === 2);
  assert.equal(plays, 2, "Enter and a click on Play both press the start button");

  // The game now runs: the status command says so, and so does the event
  // stream, which here stands in for the launcher's.
  state = "running";
  const running = JSON.stringify({ state, code: null, crashed: false, files: [], message: "", done: 0, total: 0 });
  await page.route("**/events", (route) =>
    route.fulfill({ status: 200, contentType: "text/event-stream", body: `retry: 60000\nevent: game-status\ndata: ${running}\n\n` }),
  );
  await page.reload();
  const playItem = () => {
    const item = document.querySelector('#nav [data-page="play"]');
    return { text: item.textContent.trim(), disabled: item.getAttribute("aria-disabled") === "true" };
  };
  await page.waitForFunction(() => document.querySelector('#nav [data-page="play"]')?.textContent.trim() === "Running").catch(async (e) => {
    throw new Error(`${e.message}\n${await page.innerHTML("#view")}\n${await page.innerHTML("#toast")}`);
  });
  assert.deepEqual(await page.evaluate(playItem), { text: "Running", disabled: true });
  await page.click('#nav [data-page="update"]');
  await page.waitForFunction(() => document.querySelector("#screen-title").textContent === "About");
  assert.match(await text(page, "#update-line"), /^Version 2\.0\.0 is available \(you have 1\.0\.0/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// A pad whose "down" is held while window.__padDown is set; every focus
// change is stamped with the page's clock.
const padStub = () => {
  window.__padDown = false;
  window.__moves = [];
  const button = (i) => ({ pressed: (i === 13 && window.__padDown) || (i === 1 && window.__padB), value: 0, touched: false });
  const pad = { id: "stub pad", index: 0, connected: true, mapping: "standard", timestamp: 0, axes: [0, 0, 0, 0] };
  Object.defineProperty(pad, "buttons", { get: () => Array.from({ length: 17 }, (_, i) => button(i)) });
  navigator.getGamepads = () => [pad, null, null, null];
  // The page steps in animation frames and schedules repeats by the frame's time: the moves are
  // timed by that clock too, so a frame that runs late does not shorten the gap measured.
  document.addEventListener("focusin", () => window.__moves.push(document.timeline.currentTime));
};

test("a held pad direction moves once, again after 380 ms, then every 120 ms", async () => {
  const mods = Array.from({ length: 30 }, (_, i) => ({ folder: `mod${i}`, name: `Mod ${i}` }));
  const page = await openPage(await startLauncher(), {
    stubs: { mods_list: { mods_dir: "/run/mods", mods, clashes: [], priority: "first", recovered: 0 } },
    init: padStub,
  });
  await page.click('#nav [data-page="mods"]');
  await page.waitForSelector('.mod[data-folder="mod29"]');
  await page.focus('.mod[data-folder="mod0"] button');
  assert.equal(await page.evaluate(() => document.hasFocus()), true, "pad input is read only while the page has focus");
  const moves = await page.evaluate(async () => {
    window.__moves = [];
    window.__padDown = true;
    await new Promise((r) => setTimeout(r, 1000));
    window.__padDown = false;
    return window.__moves;
  });
  const gaps = moves.slice(1).map((t, i) => t - moves[i]);
  // Never early by the frames' clock; late only by frames, so the upper bounds are loose.
  assert.ok(moves.length >= 3 && moves.length <= 8, `moves in 1 s: ${moves.length} (gaps ${gaps.map(Math.round)})`);
  assert.ok(gaps[0] >= 380 && gaps[0] <= 630, `first repeat after ${gaps[0]} ms`);
  for (const g of gaps.slice(1)) assert.ok(g >= 120 && g <= 370, `later repeats every ${g} ms`);
  const at = await focusedInfo(page);
  assert.equal(at.folder, `mod${moves.length}`);
  assert.equal(await page.evaluate(() => document.body.dataset.input), "pad");
  await shot(page, "mods-pad-focus");
  // B is Back.
  await page.evaluate(() => (window.__padB = true));
  await page.waitForFunction(() => document.body.dataset.screen === "title");
  await page.evaluate(() => (window.__padB = false));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("toasts leave after 3.5 s, error toasts after 7 s", async () => {
  // Play is shown as if a repository were there; opening the run folder then fails for real.
  const overview = { repo_dir: "/repo", repo_ok: true, game_dir: "/repo/work/play", exe: "/repo/Tervalis", exe_exists: false };
  const page = await openPage(await startLauncher(), {
    stubs: { get_overview: overview },
    init: () => {
      window.__toasts = [];
      // The delay each toast's removal was scheduled with: read from the timer call itself, so the
      // test says how long a toast stays without timing it on a machine that may be loaded.
      const setTimer = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => {
        const last = document.getElementById("toast")?.lastElementChild;
        if (last?.classList.contains("toast-line") && last.__ms === undefined) last.__ms = ms;
        return setTimer(fn, ms, ...rest);
      };
      const seen = new Map();
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) {
            if (!n.classList?.contains("toast-line")) continue;
            const entry = { text: n.textContent, kind: n.className, ms: n.__ms, removed: false };
            seen.set(n, entry);
            window.__toasts.push(entry);
          }
          for (const n of r.removedNodes) if (seen.has(n)) seen.get(n).removed = true;
        }
      }).observe(document, { childList: true, subtree: true });
    },
  });
  await page.evaluate(() => (window.__toasts = []));
  // A real failure of the launcher (no repository here) gives an error toast.
  await page.click('#nav [data-page="play"]');
  await page.click("#open-run");
  await page.waitForSelector(".toast-line.error");
  // Saving the settings gives an "ok" toast.
  await page.click('#nav [data-page="settings"]');
  await page.click('[data-tab="launcher"]');
  await page.check('[data-field="minimize_on_play"]');
  await page.keyboard.press("s");
  await page.waitForSelector(".toast-line.ok");
  await shot(page, "toasts");
  await page.waitForFunction(() => !document.querySelector(".toast-line"));
  const toasts = await page.evaluate(() => window.__toasts);
  const error = toasts.find((t) => t.kind.includes("error"));
  const ok = toasts.find((t) => t.kind.includes("ok"));
  assert.match(error.text, /^The game cannot be built here: /);
  assert.equal(ok.text, "Settings saved.");
  assert.deepEqual([ok.ms, ok.removed], [3500, true]);
  assert.deepEqual([error.ms, error.removed], [7000, true]);
  await page.close();
});

test("a page loaded again after its web process ended says so once, and a later reload does not repeat it", async () => {
  const launcher = await startLauncher();
  const idle = (await askLauncher(launcher, "update_status")).body;
  // The page asks for the update status right after its start-up toast: by then the toast is there.
  let asked = 0;
  const page = await openPage({ ...launcher, url: `${launcher.url}&reloaded=1` }, {
    stubs: { update_status: () => (++asked, { body: idle }) },
    init: () => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n.classList?.contains("toast-line")) window.__toasts.push(n.textContent);
      }).observe(document, { childList: true, subtree: true });
    },
  });
  await until(() => asked === 1);
  assert.deepEqual(await page.evaluate(() => window.__toasts), [
    "The launcher's page stopped working and was loaded again. The game and Setup kept running.",
  ]);
  assert.equal(new URL(page.url()).searchParams.has("reloaded"), false, "the mark left the address");
  assert.ok(new URL(page.url()).searchParams.get("token"), "the token stays");
  await page.reload();
  await until(() => asked === 2);
  assert.deepEqual(await page.evaluate(() => window.__toasts), []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the navigation stands at the top on Play as on every other screen", async () => {
  const page = await openPage(await startLauncher());
  const tops = {};
  for (const [name, kind] of [["setup", "panel"], ["play", "title"], ["settings", "panel"], ["about", "panel"]]) {
    await page.click(`#nav [data-page="${name}"]`);
    await page.waitForFunction((k) => document.body.dataset.screen === k, kind);
    tops[name] = await page.evaluate(() => Math.round(document.querySelector("#nav .nav-item").getBoundingClientRect().top));
  }
  assert.deepEqual(new Set(Object.values(tops)).size, 1, JSON.stringify(tops));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("English to Chinese at once, then a locale file that lacks keys falls back to English", async () => {
  const launcher = await startLauncher({ "de.json": { code: "de", name: "Deutsch", strings: { "nav.play": "Spielen", "nav.settings": "Einstellungen" } } });
  const page = await openPage(launcher);
  await page.click('#nav [data-page="settings"]');
  await page.click('[data-tab="launcher"]');
  await page.focus('[data-field="lang"]');
  const options = await page.locator('[data-field="lang"] option').allInnerTexts();
  assert.deepEqual(options, ["English", "中文", "Deutsch"]);

  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
  await page.waitForFunction(() => document.querySelector("#screen-title").textContent === "设置");
  assert.equal(await text(page, "#screen-title"), "设置");
  assert.equal(await text(page, '#nav [data-page="play"]'), "开始游戏");
  assert.match(await text(page, "#keys"), /返回/);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("cjk")), true);
  assert.equal(await storedLanguage(launcher), "zh");
  await shot(page, "settings-chinese");

  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  await page.waitForFunction(() => document.querySelector("#screen-title").textContent === "Einstellungen");
  assert.equal(await text(page, '#nav [data-page="play"]'), "Spielen");
  assert.equal(await text(page, "#screen-title"), "Einstellungen");
  assert.equal(await text(page, '#nav [data-page="setup"]'), "Setup", "a missing key shows the English text");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("cjk")), false);
  await shot(page, "settings-locale-file");

  // The chosen language holds across a reload of the page.
  await page.reload();
  await page.waitForSelector("#view > *");
  assert.equal(await text(page, '#nav [data-page="play"]'), "Spielen");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("a mod name made of markup is shown as text and runs nothing", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">`;
  const page = await openPage(await startLauncher(), {
    stubs: {
      mods_list: { mods_dir: "/run/mods", mods: [{ folder: evil, name: evil, version: "<b>1</b>" }], clashes: [], priority: "first", recovered: 0 },
      mods_delete: () => ({ status: 400, body: `refused: ${evil}` }),
    },
  });
  await page.click('#nav [data-page="mods"]');
  await page.waitForSelector(".mod-name");
  assert.equal(await text(page, ".mod-name"), evil);
  assert.equal(await page.getAttribute(".mod", "data-folder"), evil);
  // The delete question and the launcher's refusal carry the name as text too.
  await page.click("[data-delete]");
  await page.waitForSelector("#dialog:not([hidden])");
  assert.equal(await text(page, ".dialog-text"), `Delete ${evil} and all its files? This cannot be undone.`);
  await page.click('[data-answer="yes"]');
  await page.waitForSelector(".toast-line.error");
  assert.equal(await text(page, ".toast-line.error"), `refused: ${evil}`);
  await shot(page, "mods-markup-name");
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.problems, []);
  await page.close();
});
