// The Play and Setup screens against the real launcher: a checkout-shaped
// repository, dump trees from make_dump_tree.py, our stand-in build tools and
// a fake clang-cl first on PATH, a recording xdg-open, and a fake game that
// leaves a crash report. `jq` reads what the screens saved, `kill -0` tells
// whether a paused set-up's child is gone.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { askLauncher, openPage, scriptPickers, shot, startLauncher, text, until } from "./page_support.mjs";

const STANDIN = process.env.TERVALIS_STANDIN;
const TESTS = path.join(path.dirname(new URL(import.meta.url).pathname), "../../tests");

function write(file, body = "x", mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, body);
  if (mode) fs.chmodSync(file, mode);
}

const fixtures = [];
after(() => fixtures.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

// The folders every case uses: a repository that supports the dump tree's
// build, the dump trees, and the tools folder that goes first on PATH.
function makeFixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-play-setup-"));
  fixtures.push(dir);
  const repo = path.join(dir, "repo");
  write(path.join(repo, "recomp/games/qorn/config.py"),
        "BUILDS = {\n    '0123456789abcdef0123456789abcdef01234567': '2.0.0',\n}\n");
  write(path.join(repo, "runtime/CMakeLists.txt"), "");
  execFileSync("python3", [path.join(TESTS, "make_dump_tree.py"), path.join(dir, "dumps")]);
  const bin = path.join(dir, "bin");
  for (const name of ["uv", "git", "pwsh", "sh", "dotnet"]) write(path.join(bin, name), fs.readFileSync(STANDIN), 0o755);
  write(path.join(dir, "clang-version"), "21.1.0");
  write(path.join(bin, "clang-cl"), `#!/bin/sh\necho "clang version $(cat '${dir}/clang-version')"\n`, 0o755);
  write(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dir}/opened'\n`, 0o755);
  fs.mkdirSync(path.join(dir, "translator"));
  // The recompile prints 700 lines and then waits, with a grandchild, so Pause has a tree to end.
  write(path.join(dir, "plan.json"), JSON.stringify([
    { tool: "sh", times: 1, pidfile: path.join(dir, "lift.pid"), grandchild: true, sleep: 60, effects: false, burst: 700 },
  ]));
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    STANDIN_LOG: path.join(dir, "calls.jsonl"),
    STANDIN_PLAN: path.join(dir, "plan.json"),
    TRANSLATOR_DIR: path.join(dir, "translator"),
    ZELK_FS_ROMFS_FILES: "1",
  };
  return { dir, repo, dumps: path.join(dir, "dumps"), env, run: path.join(repo, "work/play") };
}

const jq = (file, filter) => execFileSync("jq", ["-r", filter, file], { encoding: "utf8" }).trim();
const alive = (pid) => {
  try {
    execFileSync("kill", ["-0", String(pid)], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
// Scrolls a card into view in one step of the page (the card may be redrawn at any time).
const scrollTo = (page, sel) => page.evaluate((s) => document.querySelector(s)?.scrollIntoView({ block: "center" }), sel);
const banners = (page) => page.$$eval("#view .banner.danger", (list) => list.map((b) => b.textContent.trim()));

test("Play names the first problem in order and offers Setup", async () => {
  const fx = makeFixture();
  const base = { repo_dir: path.join(fx.dir, "nowhere"), lang: "en", skip_update_check: true, jobs: 2 };
  const launcher = await startLauncher({}, { config: { ...base, dump_dir: path.join(fx.dumps, "mixed") }, env: fx.env });
  const cases = [
    [{}, /^The game cannot be built here: .*nowhere has no recomp\/games\/qorn\/config\.py/, "play-no-repo"],
    [{ repo_dir: fx.repo, dump_dir: "" }, /Choose your game files in Setup first/, "play-no-dump"],
    [{ repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "wrong_version") }, /are not usable: This is a different version of the game\./, "play-bad-dump"],
    [{ repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "mixed") }, /Setup is not finished yet/, "play-setup-unfinished"],
  ];
  for (const [change, want, name] of cases) {
    const current = (await askLauncher(launcher, "get_config")).body;
    assert.equal((await askLauncher(launcher, "save_config", { config: { ...current, ...base, ...change } })).ok, true);
    const page = await openPage(launcher);
    // Without game files the page opens on Setup.
    if (name === "play-no-dump") await page.click('#nav [data-page="play"]');
    await page.waitForSelector("#view .install-card").catch(async () =>
      assert.fail(`${name}: ${await page.innerHTML("#view")} ${page.problems}`));
    const list = await banners(page);
    assert.equal(list.length, 1, `${name}: one problem at a time`);
    assert.match(list[0], want);
    assert.equal(await page.locator("#open-run").count(), name === "play-no-repo" ? 0 : 1, `${name}: folder buttons need the repository`);
    assert.equal(await page.locator("#to-setup").count(), 1, `${name}: Setup is the way on`);
    assert.ok(await page.locator('#nav [data-page="play"]').isDisabled(), `${name}: Play stays disabled`);
    await shot(page, name);
    if (name === "play-setup-unfinished") {
      assert.equal(await text(page, "#to-setup"), "Open Setup");
      assert.match(await text(page, ".install-card"), /Update 200/);
      assert.match(await text(page, ".install-card"), /to do: /);
    }
    await page.close();
  }
});

// What overflows the window's width on the screen shown: a scroll box wider than its box, the
// tab strip's ends, and step arrows that left their selection's line.
const overflowAt = (page) =>
  page.evaluate(() => {
    const out = [];
    const name = (el) =>
      el.id || (el.dataset.tab && `tab ${el.dataset.tab}`) || (el.dataset.tabStep && `tab step ${el.dataset.tabStep}`) || el.dataset.row || el.className || el.tagName;
    const boxes = [document.scrollingElement, ...document.querySelectorAll("#app, #app *")].filter((el) => {
      if (el === document.scrollingElement) return true;
      const s = getComputedStyle(el);
      return el.getClientRects().length && /(auto|scroll)/.test(s.overflowX) && el.tagName !== "SELECT";
    });
    for (const el of boxes) if (el.scrollWidth > el.clientWidth) out.push(`${name(el)} scrolls: ${el.scrollWidth} > ${el.clientWidth}`);
    const right = document.querySelector("#view").getBoundingClientRect().right;
    for (const el of document.querySelectorAll("#view *"))
      if (el.getClientRects().length && el.getBoundingClientRect().right > right + 0.5) out.push(`${name(el)} ends at ${Math.round(el.getBoundingClientRect().right)} > ${Math.round(right)}`);
    const strip = document.querySelector(".settings .tabs");
    if (strip) {
      const r = strip.getBoundingClientRect();
      const [first, last] = [strip.querySelector('[data-tab-step="-1"]').getBoundingClientRect(), strip.querySelector('[data-tab-step="1"]').getBoundingClientRect()];
      if (first.left < r.left - 0.5 || last.right > r.right + 0.5) out.push(`tab strip ${r.left}..${r.right} holds « at ${first.left} and » to ${last.right}`);
      if (Math.abs(first.top - last.top) > 0.5) out.push("the tab strip's « and » are not on one line");
    }
    for (const row of document.querySelectorAll(".setting")) {
      const [back, next] = [row.querySelector('[data-step="-1"]'), row.querySelector('[data-step="1"]')];
      const control = back?.nextElementSibling?.getBoundingClientRect();
      if (!control) continue;
      for (const [b, side] of [[back, "«"], [next, "»"]]) {
        const r = b.getBoundingClientRect();
        const middle = (r.top + r.bottom) / 2;
        const beside = side === "«" ? r.right <= control.left + 0.5 : r.left >= control.right - 0.5;
        if (middle < control.top || middle > control.bottom || !beside) out.push(`${row.dataset.row}: ${side} is not beside its control`);
      }
    }
    return out;
  });

test("every screen and every Settings tab fits the smallest window (860x600), in English and Chinese", async () => {
  const fx = makeFixture();
  write(path.join(fx.run, "controls.ini"), "[pad]\nhaptic_strength = -1\n");
  const launcher = await startLauncher({}, { config: { repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "mixed"), lang: "en", skip_update_check: true }, env: fx.env });
  const failures = [];
  for (const lang of ["en", "zh"]) {
    const current = (await askLauncher(launcher, "get_config")).body;
    assert.equal((await askLauncher(launcher, "save_config", { config: { ...current, lang } })).ok, true);
    const page = await openPage(launcher);
    await page.setViewportSize({ width: 860, height: 600 });
    const cases = [["play", "", "#view .install-card"], ["setup", "", "#steps-card"], ["mods", "", "#view .mods"], ["about", "", "#view .about"]];
    for (const tab of ["picture", "language", "frameRate", "window", "sound", "input", "launcher"]) cases.push(["settings", tab, `.tabs [data-tab="${tab}"][aria-selected="true"]`]);
    for (const [screen, tab, ready] of cases) {
      if (screen !== "play" || tab) await page.evaluate((s) => document.querySelector(`#nav [data-page="${s}"]`).click(), screen);
      if (tab) await page.click(`.tabs [data-tab="${tab}"]`);
      await page.waitForSelector(ready);
      const found = await overflowAt(page);
      if (found.length) failures.push(`${lang} ${screen} ${tab}: ${found.join("; ")}`);
      if (screen === "settings") await shot(page, `small-${lang}-settings-${tab}`);
      else await shot(page, `small-${lang}-${screen}`);
    }
    assert.deepEqual(page.problems, []);
    await page.close();
  }
  assert.deepEqual(failures, []);
});

test("Play formats a stubbed status: the pre-build card in Chinese and a crash code in hex", async () => {
  const fx = makeFixture();
  const launcher = await startLauncher({}, { config: { repo_dir: fx.repo, dump_dir: path.join(fx.dumps, "mixed"), lang: "zh", skip_update_check: true } });
  const building = { state: "building", code: null, crashed: false, files: [], message: "Building pipelines: 3 of 10", done: 3, total: 10 };
  let page = await openPage(launcher, { stubs: { game_status: building } });
  await page.waitForSelector("#build-card");
  assert.equal(await text(page, "#build-message"), "正在构建管线：3 / 10");
  assert.equal(await page.locator("#build-card progress").getAttribute("value"), "30");
  await shot(page, "play-building-zh");
  await page.close();
  const crash = {
    state: "exited", code: -1073741819, crashed: true, message: "Tervalis.exe exited with code -1073741819 (0xc0000005).",
    files: [{ name: "Tervalis_crash.txt", fresh: true }, { name: "Tervalis.log", fresh: true }], done: 0, total: 0,
  };
  page = await openPage(launcher, { stubs: { game_status: crash } });
  await page.waitForSelector("#report-card");
  assert.match(await text(page, "#play-state"), /0xC0000005/);
  assert.match(await text(page, "#report-message"), /0xC0000005/);
  assert.equal(await text(page, "#report-card h3"), "上次运行崩溃了，报告见下方。");
  await shot(page, "play-crash-code");
  await page.close();
  // A start that failed wrote no report: the card does not promise any below.
  const failed = {
    state: "exited", code: 127, crashed: true, files: [], done: 0, total: 0,
    message: "Tervalis exited with code 127 (0x0000007F). It wrote: ./Tervalis: error while loading shared libraries: libqorn_rt.so",
  };
  page = await openPage(launcher, { stubs: { game_status: failed } });
  await page.waitForSelector("#report-card");
  assert.equal(await text(page, "#report-card h3"), "上次运行没有正常结束，也没有写下崩溃报告。");
  assert.equal(await text(page, "#report-message"),
    "Tervalis 已退出，代码 127（0x0000007F）。它输出的信息：./Tervalis: error while loading shared libraries: libqorn_rt.so");
  await page.close();
});

test("Setup: candidates, Use files, tools, Set up with its log, Pause and Continue; then Play runs the game", async () => {
  const fx = makeFixture();
  const config = { repo_dir: fx.repo, lang: "en", skip_update_check: true, jobs: 2 };
  const launcher = await startLauncher({}, { config, env: fx.env, testHooks: true });
  const page = await openPage(launcher);
  await page.waitForSelector("#setup-title");
  assert.match(await text(page, "#setup-title"), /Welcome/);
  assert.equal(await page.locator("#steps-card").count(), 0);

  // Typing a folder and Enter validates it: the newest supported update is used.
  await page.fill("#dump-path", path.join(fx.dumps, "mixed"));
  await page.press("#dump-path", "Enter");
  await page.waitForSelector(".candidate");
  const chips = await page.$$eval(".candidate", (list) =>
    list.map((c) => `${c.querySelector("b").textContent}|${c.querySelector(".chip").textContent}`));
  assert.ok(chips.includes("Update 200|will be used"), chips.join(", "));
  assert.ok(chips.some((c) => c.endsWith("|not needed")), chips.join(", "));
  assert.match(await text(page, ".dump-card"), /DLC from your dump: /);
  await shot(page, "setup-candidates");

  // A dump of an older version only: the error banner, translated, and nothing to use.
  await page.fill("#dump-path", path.join(fx.dumps, "wrong_version"));
  await page.press("#dump-path", "Enter");
  await page.waitForSelector("#dump-errors");
  assert.match(await text(page, "#dump-errors"), /This is a different version of the game\./);
  assert.ok(await page.locator("#use-files").isDisabled());
  await shot(page, "setup-wrong-version");

  // The same path typed again is checked again: a folder that was missing and now is there.
  const later = path.join(fx.dir, "later");
  await page.fill("#dump-path", later);
  await page.press("#dump-path", "Enter");
  await page.waitForFunction(() => /does not exist/.test(document.querySelector("#dump-errors")?.textContent ?? ""));
  fs.cpSync(path.join(fx.dumps, "mixed"), later, { recursive: true });
  await page.fill("#dump-path", later);
  await page.press("#dump-path", "Enter");
  await page.waitForSelector(".candidate");
  assert.equal(await page.locator("#dump-errors").count(), 0);

  // Use files saves the folder; only then the steps card shows. The candidates of the folder
  // before are still on screen until this folder's answer draws.
  await page.fill("#dump-path", path.join(fx.dumps, "mixed"));
  await page.press("#dump-path", "Enter");
  await page.waitForFunction((dir) => [...document.querySelectorAll(".candidate .path")].some((p) => p.textContent.startsWith(dir)),
    path.join(fx.dumps, "mixed"));
  assert.match(await page.locator("#use-files").getAttribute("class"), /primary/);
  await page.click("#use-files");
  await page.waitForSelector("#steps-card");
  assert.equal(jq(launcher.settings, ".dump_dir"), path.join(fx.dumps, "mixed"));

  // clang 21 is too old, 22 is enough.
  const llvm = () => page.locator('[data-tool="LLVM (clang-cl)"]').getAttribute("data-ok");
  assert.equal(await llvm(), "false");
  await scrollTo(page, "#tools-card");
  await shot(page, "setup-tools-llvm21");
  write(path.join(fx.dir, "clang-version"), "22.1.0");
  await page.click('#nav [data-page="play"]');
  await page.click('#nav [data-page="setup"]');
  await page.waitForSelector("#steps-card");
  assert.equal(await llvm(), "true");
  assert.match(await text(page, '[data-tool="LLVM (clang-cl)"]'), new RegExp(path.join(fx.dir, "bin/clang-cl")));

  // Set up: the recompile's 700 lines, of which the box keeps the last 600 and follows the end.
  await page.click("#setup-run");
  await until(() => fs.existsSync(path.join(fx.dir, "lift.pid")));
  await page.waitForFunction(() => document.querySelector("#setup-log")?.textContent.includes("burst 699\n"));
  const log = await page.evaluate(() => {
    const box = document.querySelector("#setup-log");
    return { lines: box.textContent.split("\n").slice(0, -1), gap: box.scrollHeight - box.scrollTop - box.clientHeight };
  });
  assert.equal(log.lines.length, 600);
  assert.equal(log.lines.at(-1), "burst 699");
  assert.ok(log.gap <= 8, `the box follows the end (${log.gap} px left)`);
  await page.waitForSelector("#setup-pause");
  await scrollTo(page, "#steps-card");
  await shot(page, "setup-running");

  // Pause ends the child's whole process group.
  const pid = Number(fs.readFileSync(path.join(fx.dir, "lift.pid"), "utf8"));
  const grandchild = Number(fs.readFileSync(path.join(fx.dir, "lift.pid.grandchild"), "utf8"));
  await page.click("#setup-pause");
  await page.waitForFunction(() => document.querySelector("#setup-message")?.textContent === "Setup was paused. Continue it at any time.");
  await until(() => !alive(pid) && !alive(grandchild));
  assert.equal(alive(pid), false);
  assert.equal(alive(grandchild), false);
  assert.equal(await text(page, "#setup-run"), "Continue setup");
  await scrollTo(page, "#steps-card");
  await shot(page, "setup-paused");

  // A start after this one (its state gone, as when the window is closed now): Setup says at
  // which step the set-up stopped and how it goes on.
  const next = await openPage(await startLauncher({}, { config: { ...config, dump_dir: path.join(fx.dumps, "mixed") }, env: fx.env }));
  await next.click('#nav [data-page="setup"]');
  await next.waitForSelector("#setup-cut-off");
  assert.equal(
    await text(next, "#setup-cut-off"),
    "The last set-up was cut off during “Lift the game code” and did not finish: the launcher was closed or ended, or Set up was paused. Setting up again goes on from there: that step starts over, and the steps already done are kept.",
  );
  await scrollTo(next, "#steps-card");
  await shot(next, "setup-cut-off-next-start");
  assert.deepEqual(next.problems, []);
  await next.close();

  // Continue runs to the end.
  await page.click("#setup-run");
  await page.waitForSelector("#go-play");
  assert.equal(await text(page, "#setup-message"), "Setup is done. The game is ready to play.");
  // The result stays in sight: the focus is on the card's button, not the path field at the top.
  const sight = await page.evaluate(() => {
    const view = document.querySelector("#view").getBoundingClientRect();
    const message = document.querySelector("#setup-message").getBoundingClientRect();
    return { focus: document.activeElement?.id, seen: message.top >= view.top && message.bottom <= view.bottom };
  });
  assert.deepEqual(sight, { focus: "setup-run", seen: true });
  assert.equal(await text(page, "#setup-run"), "Check again");
  await scrollTo(page, "#steps-card");
  await shot(page, "setup-done");

  // The game: a script that writes a crash report and exits with code 3; an
  // old freeze report and log are listed without the new mark.
  const exe = path.join(fx.repo, "game-build/qorn/build/release/Tervalis");
  write(exe, "#!/bin/sh\necho 'LIKELY CAUSE: test' > Tervalis_crash.txt\necho run >> Tervalis.log\nexit 3\n", 0o755);
  write(path.join(fx.run, "Tervalis_freeze.txt"), "old");
  execFileSync("touch", ["-d", "-1 hour", path.join(fx.run, "Tervalis_freeze.txt")]);
  await page.click("#go-play");
  await page.waitForSelector("#play-state");
  assert.equal(await text(page, "#play-state"), "Ready");
  await page.click('#nav [data-page="play"]');
  await page.waitForSelector("#report-card");
  assert.equal(await text(page, "#report-card h3"), "The last run crashed. Its reports are below.");
  const files = await page.$$eval("#report-card [data-file]", (list) => list.map((b) => b.textContent));
  assert.deepEqual(files.sort(), ["Tervalis.log", "Tervalis_crash.txt (new)", "Tervalis_freeze.txt"]);
  assert.match(await text(page, "#play-state"), /Stopped abnormally, code 3 \(0x00000003\)/);
  await shot(page, "play-crashed");
  await page.click('#report-card [data-file="Tervalis_crash.txt"]');
  // The recording opener's ">>" makes the file before its line is in it.
  await until(() => fs.existsSync(path.join(fx.dir, "opened")) && fs.readFileSync(path.join(fx.dir, "opened"), "utf8").endsWith("\n"));
  assert.equal(fs.readFileSync(path.join(fx.dir, "opened"), "utf8"), `${path.join(fx.run, "Tervalis_crash.txt")}\n`);

  // Played from the keyboard: Play in the navigation keeps the focus through the run (it waits,
  // greyed, while the game runs), so Enter after the run plays again rather than opening Setup.
  const gate = path.join(fx.dir, "gate");
  const runs = path.join(fx.dir, "runs");
  fs.rmSync(path.join(fx.run, "Tervalis_crash.txt"));
  // The game waits for the test's gate (at most about as long as the test waits for anything).
  write(exe, `#!/bin/sh\necho run >> '${runs}'\ni=0\nwhile [ ! -e '${gate}' ] && [ $i -lt 1800 ]; do sleep 0.05; i=$((i+1)); done\n`, 0o755);
  const focusedItem = () => page.evaluate(() => document.activeElement?.dataset.page ?? document.activeElement?.id ?? "");
  const runCount = () => (fs.existsSync(runs) ? fs.readFileSync(runs, "utf8").split("\n").length - 1 : 0);
  await page.focus('#nav [data-page="play"]');
  for (const run of [1, 2]) {
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector('#nav [data-page="play"]')?.textContent.trim() === "Running");
    await until(() => runCount() === run);
    assert.equal(runCount(), run, "Enter started the game");
    assert.equal(await focusedItem(), "play", `run ${run}: the focus while the game runs`);
    write(gate, "");
    await page.waitForSelector("#report-card.clean");
    await page.waitForFunction(() => document.querySelector('#nav [data-page="play"]')?.textContent.trim() === "Play");
    assert.equal(await focusedItem(), "play", `run ${run}: the focus after the run`);
    fs.rmSync(gate);
  }
  await shot(page, "play-after-keyboard-run");

  // Tervalis.ini edited by hand while Play is shown (the DLC line of the launcher's own [aoc]
  // taken out): the refusal and the card come from the launcher's answer at the press.
  const ini = path.join(fx.run, "Tervalis.ini");
  fs.writeFileSync(ini, fs.readFileSync(ini, "utf8").replace(/^dir = .*\n/m, ""));
  await page.evaluate(() => (window.__toasts = []));
  await page.evaluate(() => new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains("toast-line")) window.__toasts.push(n.textContent);
  }).observe(document.querySelector("#toast"), { childList: true }));
  await page.click('#nav [data-page="play"]');
  await page.waitForFunction(() => /to do: Game settings file/.test(document.querySelector(".install-card")?.textContent ?? ""));
  assert.deepEqual(await page.evaluate(() => window.__toasts), ["Setup is not finished: open Setup and press Set up."]);
  assert.deepEqual(await banners(page), ["Setup is not finished yet. Run it to build the game."]);
  assert.ok(await page.locator('#nav [data-page="play"]').isDisabled());
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("Setup: the RomFS refusal names where Tervalis.ini goes, and Enter on the same path checks again once it is written", async () => {
  const fx = makeFixture();
  // The launcher counts the dump's RomFS against the whole game's, as on a player's machine.
  const { ZELK_FS_ROMFS_FILES, ...env } = fx.env;
  const launcher = await startLauncher({}, { config: { repo_dir: fx.repo, lang: "en", skip_update_check: true }, env });
  const page = await openPage(launcher);
  const ini = path.join(fx.run, "Tervalis.ini");
  await page.fill("#dump-path", path.join(fx.dumps, "mixed"));
  await page.press("#dump-path", "Enter");
  await page.waitForSelector("#dump-errors");
  assert.match(await text(page, "#dump-errors"), /^The game's files are incomplete: /);
  assert.ok((await text(page, "#dump-errors")).endsWith(`set [fs] romfs_files = 0 in ${ini}.)`), await text(page, "#dump-errors"));
  assert.ok(await page.locator("#use-files").isDisabled());
  assert.equal(fs.existsSync(ini), false, "the refusal names a file that set-up has not written yet");
  // As the refusal says; then Enter on the unchanged path.
  write(ini, "[fs]\nromfs_files = 0\n");
  await page.press("#dump-path", "Enter");
  await page.waitForSelector(".candidate .chip.ok");
  assert.equal(await page.locator("#dump-errors").count(), 0);
  assert.equal(await page.locator("#use-files").isDisabled(), false);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("game art: the parts whose archives are there dress the page; a dump without Title.arc keeps the streak", async () => {
  const fx = makeFixture();
  const art = path.join(fx.dir, "art");
  execFileSync(process.env.TERVALIS_PIL_PYTHON ?? "/usr/bin/python3", [path.join(path.dirname(new URL(import.meta.url).pathname), "make_game_art.py"), art]);
  const launcher = await startLauncher({}, {
    config: { repo_dir: fx.repo, dump_dir: path.join(art, "dump"), lang: "en", skip_update_check: true, game_art: true },
  });
  const context = await openPage(launcher, {
    init: () => {
      window.__artLines = [];
      const log = console.log.bind(console);
      console.log = (...a) => (String(a[0]).startsWith("game art: ") && window.__artLines.push(String(a[0])), log(...a));
    },
  });
  const page = context;
  await page.waitForFunction(() => document.documentElement.classList.contains("game-art") && window.__artLines.length === 1);
  const classes = await page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith("game-art")).sort());
  assert.deepEqual(classes, ["game-art", "game-art-cursor", "game-art-menus", "game-art-settings"]);
  assert.deepEqual(await page.evaluate(() => window.__artLines), [
    "game art: title keeps the launcher's own look (Title.arc is not in the chosen game files)",
  ]);
  const vars = await page.evaluate(() => {
    const s = document.documentElement.style;
    return Object.fromEntries(["--art-window", "--art-window-slice", "--art-btn-slice", "--art-value-slice", "--art-row-fill", "--art-streak", "--art-cursor"].map((k) => [k, s.getPropertyValue(k)]));
  });
  assert.match(vars["--art-window"], /^url\("data:image\/png;base64,/);
  assert.equal(vars["--art-window-slice"], "16 16 16 16");
  assert.equal(vars["--art-value-slice"], "0 16 0 16");
  assert.match(vars["--art-btn-slice"], /^0 \d+ 0 \d+$/);
  assert.match(vars["--art-row-fill"], /^rgba\(\d+, \d+, \d+, [01]\.\d{3}\)$/);
  assert.equal(vars["--art-streak"], "", "the title part left the launcher's own streak");
  assert.match(vars["--art-cursor"], /^url\("data:image\/png/);
  await shot(page, "game-art");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("Setup: a .nup package shows its unpacking lines and the unpacked folder is checked", async () => {
  const fx = makeFixture();
  const src = path.join(fx.dir, "src");
  // A main module of the supported build (its id at 0x40), and enough files for many reports.
  const main = Buffer.alloc(256);
  main.write("NSO0", 0, "latin1");
  Buffer.from("0123456789ABCDEF0123456789ABCDEF01234567", "hex").copy(main, 0x40);
  write(path.join(src, "exefs/main"), main);
  for (const m of ["sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"]) write(path.join(src, "exefs", m), "module");
  for (let i = 0; i < 200; ++i) write(path.join(src, "romfs", `d${i % 7}`, `f${i}.bin`), Buffer.alloc(2000 + i, i));
  const nup = path.join(fx.dir, "game.nup");
  execFileSync(process.env.TERVALIS_NUP_PACK, [nup, path.join(src, "exefs"), path.join(src, "romfs")]);
  const launcher = await startLauncher({}, { config: { repo_dir: fx.repo, lang: "en", skip_update_check: true }, env: fx.env, testHooks: true });
  const page = await openPage(launcher, {
    init: () => {
      window.__nupLines = [];
      new MutationObserver(() => {
        const line = document.querySelector("#nup-line")?.textContent;
        if (line && window.__nupLines.at(-1) !== line) window.__nupLines.push(line);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    },
  });
  await scriptPickers(launcher, [nup]);
  await page.click("#dump-nup");
  const folder = path.join(fx.repo, "game/nup_dump");
  await page.waitForFunction((f) => document.querySelector("#dump-path")?.value === f && document.querySelector(".candidate"), folder);
  const lines = await page.evaluate(() => window.__nupLines);
  assert.ok(lines.some((l) => /^Unpacking the \.nup: \d+% \(.+\)$/.test(l)), lines.join(" | "));
  const pcts = lines.map((l) => /(\d+)%/.exec(l)?.[1]).filter(Boolean).map(Number);
  assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b), "the share only rises");
  const chips = await page.$$eval(".candidate", (list) => list.map((c) => `${c.querySelector("b").textContent}|${c.querySelector(".chip").textContent}`));
  assert.ok(chips.includes("Base game|will be used"), chips.join(", "));
  assert.equal(await page.locator("#dump-nup").isDisabled(), false);
  await shot(page, "setup-nup-imported");
  assert.deepEqual(page.problems, []);
  await page.close();
});
