// The set-up screen's frame: the dump folder and the set-up log.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { LauncherConfig } from "./common";

export const setupScreen: Screen = async (view, ctx) => {
  ctx.help(t("setup.intro"));
  let config: LauncherConfig | null = null;
  try {
    config = await invoke<LauncherConfig>("get_config");
  } catch (e) {
    toast(errorText(e), "error");
  }
  view.innerHTML = `<section class="panel">
    <h2 id="setup-title">${esc(t(ctx.firstRun ? "setup.titleFirstRun" : "setup.title"))}</h2>
    <p class="intro">${esc(t("setup.intro"))}</p>
    <div class="card"><h3>${esc(t("setup.yourDump"))}</h3>
      <div class="field row" data-help="${esc(t("setup.dumpHint"))}">
        <input type="text" id="dump-path" data-field="dump_dir" placeholder="${esc(t("setup.pathPlaceholder"))}" value="${esc(config?.dump_dir ?? "")}">
        <button type="button" class="btn" id="dump-browse">${esc(t("common.browse"))}</button>
      </div>
      <div class="row"><button type="button" class="btn primary" id="use-files">${esc(t("setup.useFiles"))}</button></div>
    </div>
    <div class="card"><h3>${esc(t("setup.log"))}</h3><pre class="log" id="setup-log"></pre></div></section>`;
  const path = view.querySelector<HTMLInputElement>("#dump-path")!;
  view.querySelector("#dump-browse")!.addEventListener("click", async () => {
    try {
      const picked = await invoke<string | null>("pick_folder", {
        title: t("common.choose", { label: t("setup.yourDump") }),
        start: path.value || null,
      });
      if (picked) path.value = picked;
    } catch (e) {
      toast(errorText(e), "error");
    }
  });
  view.querySelector("#use-files")!.addEventListener("click", async () => {
    try {
      await invoke("save_dump", { path: path.value });
      toast(t("setup.filesSaved"), "ok");
    } catch (e) {
      toast(errorText(e), "error");
    }
  });
  const log = view.querySelector<HTMLPreElement>("#setup-log")!;
  ctx.onLog((line) => {
    log.append(document.createTextNode(`${String(line)}\n`));
  });
};
