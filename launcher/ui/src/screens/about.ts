// The About screen's frame: version and the update check.
import { esc } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { runUpdateCheck, updateAvailable, updates } from "../update_state";

export const aboutScreen: Screen = (view, ctx) => {
  ctx.help(t("about.intro"));
  const draw = () => {
    const c = updates.check;
    let line = t("about.notChecked");
    if (updates.checking) line = t("about.checking");
    else if (updates.error) line = updates.error;
    else if (updateAvailable() && c?.latest) line = t("about.available", { version: c.latest.version });
    else if (c) line = t("about.latest", { version: c.current });
    view.innerHTML = `<section class="panel"><h2>${esc(t("about.title"))}</h2><p class="intro">${esc(t("about.intro"))}</p>
      <div class="card"><h3>${esc(t("about.updates"))}</h3><p id="update-line">${esc(line)}</p>
      <div class="row"><button type="button" class="btn" id="check-now"${updates.checking ? " disabled" : ""}>${esc(
        t("about.checkNow"),
      )}</button></div></div><p class="muted">${esc(t("about.legal"))}</p></section>`;
    view.querySelector("#check-now")!.addEventListener("click", () => void runUpdateCheck());
  };
  updates.listeners.add(draw);
  // The listener lives as long as this screen is drawn.
  const observer = new MutationObserver(() => {
    if (!view.querySelector("#update-line")) {
      updates.listeners.delete(draw);
      observer.disconnect();
    }
  });
  draw();
  observer.observe(view, { childList: true });
};
