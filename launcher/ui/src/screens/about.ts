// The About screen: the version, the update flow (newer release, its notes,
// download and install progress, the restart) and the update-check switch.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { runUpdateCheck, setUpdateStatus, updateAvailable, updates, UpdateStatus } from "../update_state";
import { banner, LauncherConfig, networkBanner } from "./common";
import { updateMessage } from "./messages";
import { renderNotes } from "./release_notes";

declare const __APP_VERSION__: string | undefined;
const APP_VERSION = typeof __APP_VERSION__ === "string" && __APP_VERSION__ ? __APP_VERSION__ : "dev";
const MIB = 1024 * 1024;

const share = (s: UpdateStatus) => (s.total ? Math.min(100, Math.floor((100 * (s.done ?? 0)) / s.total)) : 0);

function updatesCard(): string {
  const c = updates.check;
  const s = updates.status;
  if (c && !c.package) return `<p id="update-line">${esc(t("about.checkout"))}</p>`;
  if (s.state === "done") {
    let html = banner("ok", updateMessage(s.message ?? ""));
    if (s.rebuild === true)
      html += banner(
        "warn",
        t("about.rebuildNeeded") + t("about.rebuildNeededRest", { reason: s.rebuild_reason ? ` (${s.rebuild_reason})` : "" }),
      );
    else if (s.rebuild === false) html += banner("ok", t("about.rebuildNotNeeded"));
    return `${html}<div class="row"><button type="button" class="btn primary" id="restart">${esc(t("about.restartLauncher"))}</button></div>`;
  }
  if (s.state === "running") {
    const downloading = s.phase === "download";
    return `<p id="update-message">${esc(updateMessage(s.message ?? ""))}</p>${
      s.total ? `<progress class="bar" id="update-bar" max="100" value="${share(s)}"></progress>` : `<progress class="bar" id="update-bar"></progress>`
    }<div class="row"><button type="button" class="btn" id="cancel-update"${downloading ? "" : " disabled"}>${esc(t("common.cancel"))}</button></div>`;
  }
  if (updateAvailable() && c?.latest) {
    const r = c.latest;
    return `<p id="update-line"><b>${esc(t("about.available", { version: r.version }))}</b> <span class="muted">${esc(
      t("about.availableMeta", { current: c.current, size: Math.floor(r.size / MIB) }),
    )}</span></p><div class="notes" id="release-notes">${renderNotes(r.notes ?? "")}</div>
      <p class="muted">${esc(t("about.fullNotes"))} ${esc(r.page)}</p>
      ${s.state === "error" ? banner("danger", updateMessage(s.message ?? "")) : ""}
      ${
        r.asset_url
          ? `<p class="muted">${esc(t("about.downloadHint"))}</p><div class="row"><button type="button" class="btn primary" id="start-update">${esc(
              t("about.updateTo", { version: r.version }),
            )}</button></div>`
          : banner("info", t("about.noPackage"))
      }`;
  }
  if (updates.checking) return `<p id="update-line"><span class="spinner"></span>${esc(t("about.checking"))}</p>`;
  if (updates.error)
    return `<div id="update-line">${networkBanner(t("about.releaseHost", { host: "Corvane" }), updates.error, updateMessage(updates.error))}</div>`;
  if (c) return `<p id="update-line">${esc(t("about.latest", { version: c.current }))}</p>`;
  return `<p id="update-line">${esc(t("about.notChecked"))}</p>`;
}

export const aboutScreen: Screen = async (view, ctx) => {
  ctx.help(t("about.intro"));
  let config: LauncherConfig | null = null;
  const [loaded, status] = await Promise.all([
    invoke<LauncherConfig>("get_config").catch((e) => (toast(errorText(e), "error"), null)),
    invoke<UpdateStatus>("update_status").catch(() => null),
  ]);
  config = loaded;
  // Drawn in the listener below, once this screen listens.
  let drawnRunning = false;

  const draw = () => {
    if (!ctx.live()) return;
    const s = updates.status;
    drawnRunning = s.state === "running";
    view.innerHTML = `<section class="panel about"><h2>${esc(t("about.title"))}</h2><p class="intro">${esc(t("about.intro"))}</p>
      <div class="card"><h3>${esc(t("about.version"))}</h3><p id="about-version">${esc(APP_VERSION)}</p></div>
      <div class="card updates-card" id="updates-card"><h3>${esc(t("about.updates"))}</h3>${updatesCard()}
      <div class="row"><button type="button" class="btn" id="check-now"${updates.checking || s.state === "running" ? " disabled" : ""}>${esc(
        t("about.checkNow"),
      )}</button>
      <label class="switch"><input type="checkbox" id="check-on-start"${config?.skip_update_check ? "" : " checked"}> ${esc(
        t("about.checkOnStart"),
      )}</label></div></div>
      ${banner("warn", t("about.legal"))}</section>`;
    const on = (sel: string, run: () => unknown) => view.querySelector(sel)?.addEventListener("click", () => void run());
    on("#check-now", () => runUpdateCheck());
    on("#restart", () => invoke("restart_launcher").catch((e) => toast(errorText(e), "error")));
    on("#cancel-update", () => invoke("cancel_update").catch((e) => toast(errorText(e), "error")));
    on("#start-update", () =>
      invoke("start_update", { release: updates.check?.latest }).catch((e) => toast(errorText(e), "error")),
    );
    view.querySelector<HTMLInputElement>("#check-on-start")!.addEventListener("change", async (e) => {
      const on = (e.target as HTMLInputElement).checked;
      if (!config) return;
      const next = { ...config, skip_update_check: !on };
      try {
        await invoke("save_config", { config: next });
        config = next;
      } catch (err) {
        (e.target as HTMLInputElement).checked = !on;
        toast(errorText(err), "error");
      }
    });
  };

  // A download with a known total only moves its bar and message; anything else redraws.
  const changed = () => {
    const s = updates.status;
    const bar = view.querySelector<HTMLProgressElement>("#update-bar");
    const line = view.querySelector("#update-message");
    if (drawnRunning && s.state === "running" && s.phase === "download" && s.total && bar && line) {
      bar.value = share(s);
      line.textContent = updateMessage(s.message ?? "");
      return;
    }
    draw();
  };
  updates.listeners.add(changed);
  // The listener lives as long as this screen's card is drawn.
  const observer = new MutationObserver(() => {
    if (!view.querySelector("#updates-card")) {
      updates.listeners.delete(changed);
      observer.disconnect();
    }
  });
  if (status) setUpdateStatus(status);
  draw();
  observer.observe(view, { childList: true });
};
