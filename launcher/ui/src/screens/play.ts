// The title screen: the game's state and its start button.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { GameStatus, LauncherConfig } from "./common";

export const playScreen: Screen = async (view, ctx) => {
  ctx.help(t("play.intro"));
  const config = await invoke<LauncherConfig>("get_config");
  let status: GameStatus = { state: "idle", code: null, crashed: false, message: "", done: 0, total: 0 };
  try {
    status = await invoke<GameStatus>("game_status");
  } catch {
    // counts as idle
  }
  const draw = () => {
    const running = status.state === "running" || status.state === "building";
    const ready = !!config.dump_dir.trim() && !running;
    ctx.title({ ready, running });
    const chip = running ? t(status.state === "building" ? "play.building" : "play.running") : ready ? t("play.ready") : "";
    view.innerHTML = `<section class="title-screen">
      <p class="intro">${esc(t("play.intro"))}</p>
      ${chip ? `<p class="chip ${running ? "warn" : "ok"}" id="play-state">${esc(chip)}</p>` : ""}
      ${status.message ? `<p class="muted" id="play-message">${esc(status.message)}</p>` : ""}
      ${ready ? "" : `<p class="muted">${esc(t("play.problemNoDump"))}</p>`}
      <button type="button" class="btn primary" data-start hidden${ready ? "" : " disabled"}>${esc(t("nav.play"))}</button>
      <p class="footer-line">${esc(t("play.footer"))}</p></section>`;
    view.querySelector<HTMLButtonElement>("[data-start]")!.addEventListener("click", () =>
      invoke("play").then(
        () => undefined,
        (e) => toast(errorText(e), "error"),
      ),
    );
  };
  ctx.onStatus((payload) => {
    status = payload as GameStatus;
    draw();
  });
  draw();
};
