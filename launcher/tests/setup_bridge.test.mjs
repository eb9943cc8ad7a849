// A whole set-up through the real launcher (--browser-bridge --no-window),
// driven from Debian's Chromium by playwright-core: our stand-in tools are
// first on PATH, the real outside tools are never run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const LAUNCHER = process.env.TERVALIS_LAUNCHER_EXE;
const STANDIN = process.env.TERVALIS_STANDIN;
const UI_DIR = process.env.TERVALIS_UI_DIR;
const CHROMIUM = process.env.TERVALIS_CHROMIUM ?? "/usr/bin/chromium";
const { chromium } = createRequire(path.join(UI_DIR, "package.json"))("playwright-core");

let browser, launcher, dir;

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function nso() {
  const b = Buffer.alloc(256);
  b.write("NSO0", 0, "latin1");
  return b;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-setup-bridge-"));
  const repo = path.join(dir, "repo"), dump = path.join(dir, "dump"), bin = path.join(dir, "bin");
  write(path.join(repo, "recomp/games/qorn/config.py"), "");
  write(path.join(repo, "runtime/CMakeLists.txt"), "");
  write(path.join(repo, "recomp/games/qorn/main.sites"), "inline 0x7100000100\n");
  for (const m of ["main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"]) write(path.join(dump, "exefs", m), nso());
  for (let i = 0; i < 3; ++i) write(path.join(dump, "romfs", `f${i}`), "data");
  fs.mkdirSync(path.join(dir, "translator"));
  for (const name of ["uv", "git", "pwsh", "sh", "dotnet"]) {
    write(path.join(bin, name), fs.readFileSync(STANDIN));
    fs.chmodSync(path.join(bin, name), 0o755);
  }
  // The recompile sleeps the first time, so it can be cancelled.
  write(path.join(dir, "plan.json"), JSON.stringify([
    { tool: "sh", times: 1, pidfile: path.join(dir, "lift.pid"), grandchild: true, sleep: 60, effects: false,
      lines: ["[1/6] lifting main"] },
  ]));
  write(path.join(dir, "home", "com.tervalis.launcher", "launcher.json"),
        JSON.stringify({ repo_dir: repo, dump_dir: dump, jobs: 2 }));
  launcher = spawn(LAUNCHER, ["--browser-bridge", "--no-window"], {
    env: {
      ...process.env,
      XDG_CONFIG_HOME: path.join(dir, "home"),
      PATH: `${bin}:${process.env.PATH}`,
      STANDIN_LOG: path.join(dir, "calls.jsonl"),
      STANDIN_PLAN: path.join(dir, "plan.json"),
      TRANSLATOR_DIR: path.join(dir, "translator"),
      ZELK_FS_ROMFS_FILES: "3",
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
});

after(async () => {
  await browser?.close();
  launcher?.kill("SIGTERM");
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function bridgeUrl() {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no bridge address: ${text}`)), 10000);
    launcher.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /browser bridge: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
}

async function until(check) {
  while (!(await check())) await new Promise((r) => setTimeout(r, 20));
}

test("set-up runs, pauses on cancel and resumes to done", async () => {
  const page = await browser.newPage();
  await page.goto(await bridgeUrl());
  await page.evaluate(() => {
    window.statuses = [];
    window.logs = [];
    // The page holds the bridge's token (from its own address) and sends it on every request.
    window.token = new URLSearchParams(window.location.search).get("token");
    const events = new EventSource(`/events?token=${window.token}`);
    events.addEventListener("setup-status", (e) => window.statuses.push(JSON.parse(e.data)));
    events.addEventListener("setup-log", (e) => window.logs.push(...JSON.parse(e.data)));
    return new Promise((resolve) => { events.onopen = resolve; });
  });
  const call = (name) => page.evaluate(async (n) => {
    const r = await fetch(`/cmd/${n}`, {
      method: "POST", headers: { "Content-Type": "application/json", "X-Tervalis-Token": window.token }, body: "{}" });
    return { ok: r.ok, body: await r.json() };
  }, name);
  const lastState = () => page.evaluate(() => window.statuses.at(-1)?.state);

  assert.deepEqual(await call("start_setup"), { ok: true, body: null });
  await until(() => fs.existsSync(path.join(dir, "lift.pid")));
  assert.deepEqual(await call("start_setup"), { ok: false, body: "Setup is already running." });
  await until(async () => (await page.evaluate(() => window.statuses.some((s) => s.done === 1 && s.total === 6))));
  const steps = await page.evaluate(() => [...new Set(window.statuses.map((s) => s.step))]);
  assert.deepEqual(steps, ["python", "exefs", "lift"]);

  assert.deepEqual(await call("cancel_setup"), { ok: true, body: null });
  await until(async () => (await lastState()) === "cancelled");
  assert.deepEqual(await page.evaluate(() => window.statuses.at(-1)),
    { state: "cancelled", step: "", done: 0, total: 0, message: "Paused. Set up continues where it stopped." });

  assert.deepEqual(await call("start_setup"), { ok: true, body: null });
  await until(async () => ["done", "error"].includes(await lastState()));
  assert.equal(await page.evaluate(() => window.statuses.at(-1).message), "Setup finished. Press Play.");

  const { body: status } = await call("setup_status");
  assert.equal(status.progress.state, "done");
  assert.deepEqual(status.steps.map((s) => `${s.id}:${s.state}`),
    ["python", "exefs", "lift", "textures", "exe", "harness", "shaders", "ini"].map((id) => `${id}:done`));
  assert.equal(status.complete, true);
  assert.equal(status.jobs, 2);
  const lift = '> "sh" "recomp/scripts/build_game.sh" "qorn"';
  assert.equal(status.log.filter((l) => l === lift).length, 2, "the cancelled step ran again");
  assert.ok(status.log.includes("[1/6] lifting main"));
  assert.deepEqual(await page.evaluate(() => window.logs.filter((l) => l.startsWith("> ")).length),
    status.log.filter((l) => l.startsWith("> ")).length);
  await page.close();
});
