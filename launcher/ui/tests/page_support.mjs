// What the page tests share: Debian's Chromium, headless, driven by
// playwright-core against launchers of their own, each started with the
// browser bridge in a fresh folder.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const LAUNCHER = process.env.TERVALIS_LAUNCHER_EXE;
export const SHOTS = process.env.TERVALIS_SHOT_DIR ?? path.join(os.tmpdir(), "tervalis-browser-shots");
const CHROMIUM = process.env.TERVALIS_CHROMIUM ?? "/usr/bin/chromium";

// How long one wait of a test may last before it gives up: far past any answer of a machine
// loaded by other builds and tests, so only a fault ends a wait by it (the test's own assertion
// then says what was missing). The tests' ctest timeout stands above it.
export const PATIENCE_MS = 90000;

let browser;
const launchers = [];

before(async () => {
  assert.ok(LAUNCHER, "TERVALIS_LAUNCHER_EXE names the launcher program");
  fs.mkdirSync(SHOTS, { recursive: true });
  const args = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
});

after(async () => {
  await browser?.close();
  for (const { child, dir } of launchers) {
    child.kill("SIGTERM");
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A launcher of its own in a fresh folder (its locales beside it) with an
// empty settings home, so every test starts as a first start; `config` is
// written as its launcher.json first, `env` adds to its environment, and
// `testHooks` lets the test script the file pickers' answers; `package` adds
// the release-package tools.
export async function startLauncher(locales = {}, { config, env = {}, dir: given, testHooks = false, package: asPackage = false } = {}) {
  const dir = given ?? fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-page-"));
  const exe = path.join(dir, "Tervalis-launcher");
  fs.copyFileSync(LAUNCHER, exe);
  fs.chmodSync(exe, 0o755);
  fs.mkdirSync(path.join(dir, "locales"), { recursive: true });
  for (const [name, body] of Object.entries(locales)) fs.writeFileSync(path.join(dir, "locales", name), JSON.stringify(body));
  const settings = path.join(dir, "home", "com.tervalis.launcher", "launcher.json");
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  if (config) fs.writeFileSync(settings, JSON.stringify(config));
  if (asPackage) {
    fs.mkdirSync(path.join(dir, "tools", "build"), { recursive: true });
    fs.writeFileSync(path.join(dir, "tools", "build", "qorn_build.py"), "");
    // The runtime the set-up checks for (nothing loads it here).
    fs.writeFileSync(path.join(dir, "libqorn_rt.so"), "");
  }
  const child = spawn(exe, ["--browser-bridge", "--no-window", ...(testHooks ? ["--test-hooks"] : [])], {
    env: { ...process.env, XDG_CONFIG_HOME: path.join(dir, "home"), ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  launchers.push({ child, dir });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no bridge address: ${text}`)), PATIENCE_MS);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /browser bridge: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`launcher ended with ${code}: ${text}`)));
  });
  return { url, dir, settings, child };
}

// The launcher tests' own HTTPS server (a throw-away CA made by openssl):
// answers from a routes file, so the launcher's real requests run against it.
export async function startHttpsRig(routes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tervalis-rig-"));
  const rig = path.join(path.dirname(new URL(import.meta.url).pathname), "../../tests/https_rig.py");
  const child = spawn("python3", [rig, "--dir", dir], { stdio: ["pipe", "pipe", "inherit"] });
  launchers.push({ child, dir });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const m = /port (\d+)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`rig ended with ${code}: ${text}`)));
  });
  const base = `https://127.0.0.1:${port}`;
  fs.writeFileSync(path.join(dir, "routes.json"), JSON.stringify(routes(base)));
  return { base, ca: path.join(dir, "ca.pem") };
}

// The environment that points a launcher's release check at the rig, as
// owner/repo, running as version 1.0.0.
export const releaseEnv = (rig) => ({
  CURL_CA_BUNDLE: rig.ca,
  TERVALIS_RELEASE_API: rig.base,
  TERVALIS_RELEASE_OWNER: "owner",
  TERVALIS_RELEASE_REPO: "repo",
  QORN_LAUNCHER_PRETEND_VERSION: "1.0.0",
});

// A page on the launcher; `stubs` answer named commands in the launcher's
// place, `screen` is the monitor the page sees.
export async function openPage(launcher, { stubs = {}, init, screen } = {}) {
  const context = await browser.newContext({ viewport: { width: 1080, height: 720 }, ...(screen ? { screen } : {}) });
  context.setDefaultTimeout(PATIENCE_MS);
  const page = await context.newPage();
  // The browser may be closing already (the last test's end): a refused close is no failure,
  // and left unhandled it failed the whole file after its tests had passed.
  page.on("close", () => void context.close().catch(() => {}));
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  for (const [name, answer] of Object.entries(stubs)) {
    await page.route(`**/cmd/${name}`, (route) => {
      const { status = 200, body } = typeof answer === "function" ? answer(route.request()) : { body: answer };
      return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) }).catch(() => {});
    });
  }
  if (init) await page.addInitScript(init);
  await page.goto(launcher.url);
  await page.waitForSelector("#view > *");
  page.problems = problems;
  return page;
}

// Asks the launcher itself, past any stub of the page.
export async function askLauncher(launcher, name, args = {}) {
  const token = new URL(launcher.url).searchParams.get("token");
  const r = await fetch(new URL(`/cmd/${name}`, launcher.url), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tervalis-Token": token },
    body: JSON.stringify(args),
  });
  return { ok: r.ok, body: await r.json() };
}

// The next answers of the launcher's file pickers (a path, or null for Cancel).
export async function scriptPickers(launcher, answers) {
  const token = new URL(launcher.url).searchParams.get("token");
  const r = await fetch(new URL("/test/pickers", launcher.url), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Tervalis-Token": token },
    body: JSON.stringify(answers),
  });
  assert.ok(r.ok, await r.text());
}

// Waits for a condition on the test's side, at most PATIENCE_MS (the test's own assertion then
// says what was missing).
export async function until(done) {
  const end = Date.now() + PATIENCE_MS;
  while (!done() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
}

export const shot = (page, name) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
export const text = (page, sel) => page.locator(sel).first().innerText();
