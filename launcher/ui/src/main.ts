// Start-up of the launcher's page: input, events, settings, strings, then
// the first screen.
import "./style.css";
import { applyGameArt } from "./art/game_art";
import { errorText } from "./escape";
import { invoke, listen } from "./ipc";
import { startStrings, t } from "./i18n";
import { installInput } from "./input";
import { aboutScreen } from "./screens/about";
import type { LauncherConfig } from "./screens/common";
import { modsScreen } from "./screens/mods";
import { playScreen } from "./screens/play";
import { settingsScreen } from "./screens/settings";
import { setupScreen } from "./screens/setup";
import {
  back,
  buildSkeleton,
  drawFrame,
  forward,
  go,
  keyTabs,
  onTitleScreen,
  registerScreen,
  screenHelp,
  setFirstRun,
  setGameRunning,
  switchingScreens,
} from "./shell";
import { runShellChecks } from "./shell_checks";
import { toast } from "./ui";
import { runUpdateCheck, setUpdateStatus, updates, UpdateStatus } from "./update_state";

buildSkeleton();
registerScreen("play", playScreen);
registerScreen("setup", setupScreen);
registerScreen("mods", modsScreen);
registerScreen("settings", settingsScreen);
registerScreen("about", aboutScreen);

// Set-up progress of a .nup import goes to the Setup screen from the start.
listen("nup-progress", (p) => forward("nup", p));

async function start(): Promise<void> {
  installInput({ back, keyTabs, screenHelp, onTitle: onTitleScreen, switching: switchingScreens });
  listen("game-status", (p) => {
    const state = (p as { state?: string })?.state;
    setGameRunning(state === "running" || state === "building");
    forward("status", p);
  });
  listen("setup-status", (p) => forward("setup", p));
  listen("setup-log", (p) => forward("log", p));
  listen("update-status", (p) => setUpdateStatus(p as UpdateStatus));
  updates.listeners.add(drawFrame);

  let config: Partial<LauncherConfig> = {};
  try {
    config = await invoke<LauncherConfig>("get_config");
  } catch (e) {
    toast(errorText(e), "error");
  }
  // The navigation shows a running game on every screen, not only on Play.
  try {
    const status = await invoke<{ state: string }>("game_status");
    setGameRunning(status.state === "running" || status.state === "building");
  } catch {
    // counts as idle
  }
  await startStrings(typeof config.lang === "string" ? config.lang : "en");
  drawFrame();
  const haveFiles = !!config.dump_dir;
  if (haveFiles) {
    await go("play");
  } else {
    setFirstRun(true);
    await go("setup");
  }
  // The launcher loads the page again when its web process ended: said once, here. The mark
  // leaves the address, so a later reload of the page (its menu, a key) does not say it again.
  const address = new URL(window.location?.href ?? "about:blank");
  if (address.searchParams.get("reloaded")) {
    toast(t("window.pageReloaded"));
    address.searchParams.delete("reloaded");
    try {
      history.replaceState(history.state, "", address.href);
    } catch {
      // an address the view will not rewrite: the mark stays
    }
  }
  invoke<UpdateStatus>("update_status").then(setUpdateStatus, () => undefined);
  // The game's own art, in the background once the first screen is up.
  if (config.game_art && haveFiles) void applyGameArt();
  if (!config.skip_update_check) void runUpdateCheck();
}

void start();
runShellChecks();
