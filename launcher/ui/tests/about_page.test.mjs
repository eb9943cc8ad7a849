// The About screen against the real launcher: its release check answers from
// the tests' HTTPS server (page_support's rig), the download of the update
// comes slowly from it so the bar can be watched, and `jq` reads the stored
// update-check switch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { openPage, releaseEnv, shot, startHttpsRig, startLauncher, text, until } from "./page_support.mjs";

const NOTES = [
  "Thanks to everyone who tested this one.",
  "",
  "## What's New in 2.0",
  "- **Faster** start, see [the notes](https://example.org/notes)",
  "* `--prepare` keeps its log",
  "",
  "Plain closing line.",
].join("\n");

async function releaseLauncher(asset = true, asPackage = true) {
  const rig = await startHttpsRig((base) => ({
    "/repos/owner/repo/releases/latest": {
      body: JSON.stringify({
        tag_name: "v2.0.0",
        name: "2.0.0",
        body: NOTES,
        html_url: "https://example.org/releases/2.0.0",
        assets: asset
          ? [{ name: "Tervalis-2.0.0-linux-x64.zip", browser_download_url: `${base}/p.zip`, size: 64 * 1024 * 1024, digest: `sha256:${"0".repeat(64)}` }]
          : [],
      }),
    },
    // The package arrives slowly and never ends: the download stays in progress.
    "/p.zip": { slow: [32768, 0.02] },
  }));
  const env = releaseEnv(rig);
  return startLauncher({}, { env, package: asPackage, config: { lang: "en" } });
}

async function about(launcher) {
  const page = await openPage(launcher);
  await page.click('#nav [data-page="about"]');
  await page.waitForSelector("#updates-card");
  return page;
}

test("a newer release: notes from the what's-new heading, links as text; the download's bar moves in place", async () => {
  const launcher = await releaseLauncher();
  const page = await about(launcher);
  await page.waitForSelector("#release-notes li");
  assert.equal(await text(page, "#update-line"), "Version 2.0.0 is available (you have 1.0.0, download 64 MiB)");
  const notes = await page.innerHTML("#release-notes");
  assert.equal(
    notes,
    "<p><b>What's New in 2.0</b></p><ul><li><b>Faster</b> start, see the notes</li><li><code>--prepare</code> keeps its log</li></ul><p>Plain closing line.</p>",
  );
  assert.match(await text(page, "#updates-card"), /Full release notes https:\/\/example\.org\/releases\/2\.0\.0/);
  await shot(page, "about-available");

  await page.click("#start-update");
  await page.waitForSelector("#update-bar[value]");
  await page.evaluate(() => (document.querySelector("#update-bar").dataset.mark = "first"));
  const first = Number(await page.locator("#update-bar").getAttribute("value"));
  await page.waitForFunction(
    (v) => Number(document.querySelector("#update-bar")?.value) > v && /Downloading .* of 64 MiB/.test(document.querySelector("#update-message").textContent),
    first,
  );
  assert.equal(await page.locator('#update-bar[data-mark="first"]').count(), 1, "the same bar, not a redrawn one");
  assert.ok(await page.locator("#check-now").isDisabled());
  await shot(page, "about-downloading");
  await page.click("#cancel-update");
  await page.waitForFunction(() => !document.querySelector("#update-bar"));
  assert.match(await text(page, "#updates-card"), /The update was cancelled\./);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the update-check switch stores skip_update_check; a checkout is told to use Git", async () => {
  const launcher = await releaseLauncher(false);
  let page = await about(launcher);
  await page.waitForSelector("#updates-card .banner.info");
  assert.equal(await text(page, "#updates-card .banner.info"), "This release has no package for this system.");
  assert.equal(await page.locator("#start-update").count(), 0);
  await page.uncheck("#check-on-start");
  await until(() => execFileSync("jq", ["-r", ".skip_update_check", launcher.settings], { encoding: "utf8" }).trim() === "true");
  assert.equal(execFileSync("jq", ["-r", ".skip_update_check", launcher.settings], { encoding: "utf8" }).trim(), "true");
  await page.close();

  const checkout = await releaseLauncher(true, false);
  page = await about(checkout);
  await page.waitForFunction(() => /update it with Git/.test(document.querySelector("#update-line")?.textContent ?? ""));
  assert.equal(await page.locator("#start-update").count(), 0);
  // The project's one version, as the launcher's own --version says it.
  assert.equal(await text(page, "#about-version"), readFileSync(new URL("../../../VERSION", import.meta.url), "utf8").trim());
  await shot(page, "about-checkout");
  await page.close();
});
