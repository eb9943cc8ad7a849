// The settings screen's frame: its tab row, the interface language (which
// switches at once) and the launcher's own settings with Save and Revert.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { currentLanguage, languageList, setLanguage, t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { LauncherConfig, tabRow } from "./common";

const TABS = ["picture", "language", "frameRate", "window", "sound", "input", "launcher"];

export const settingsScreen: Screen = async (view, ctx) => {
  const saved = await invoke<LauncherConfig>("get_config");
  let edit: LauncherConfig = { ...saved };
  let tab = typeof ctx.options.tab === "string" ? ctx.options.tab : "language";
  const changes = () =>
    (["jobs", "minimize_on_play", "skip_update_check", "build_pipelines"] as const).filter((k) => edit[k] !== saved[k]).length;

  const row = (field: string, label: string, hint: string, control: string) =>
    `<div class="field" data-help="${esc(hint)}"><label>${esc(label)}</label>${control}</div>`;
  const check = (field: keyof LauncherConfig, label: string, hint: string) =>
    row(field, label, hint, `<input type="checkbox" data-field="${field}"${edit[field] ? " checked" : ""}>`);

  const body = () => {
    if (tab === "language") {
      const options = languageList()
        .map((l) => `<option value="${esc(l.code)}"${l.code === currentLanguage() ? " selected" : ""}>${esc(l.name)}</option>`)
        .join("");
      return row("lang", t("settings.lang.label"), t("settings.lang.hint"), `<select data-field="lang">${options}</select>`);
    }
    if (tab === "launcher")
      return [
        row(
          "jobs",
          t("settings.jobs.label"),
          t("settings.jobs.hint"),
          `<input type="number" min="0" data-field="jobs" value="${esc(edit.jobs)}">`,
        ),
        check("minimize_on_play", t("settings.minimizeOnPlay.label"), ""),
        check("build_pipelines", t("settings.buildPipelines.label"), t("settings.buildPipelines.hint")),
      ].join("");
    return `<p class="muted">${esc(t(`settings.sec.${tab}`))}</p>`;
  };

  const setKeys = () => {
    const n = changes();
    const note = n === 0 ? t("common.noChanges") : n === 1 ? t("common.unsavedOne") : t("common.unsavedMany", { count: n });
    ctx.keys([
      { kbd: "r", pad: "Y", label: t("common.revert"), disabled: n === 0, run: revert },
      { kbd: "s", pad: "X", label: t("common.save"), disabled: n === 0, note, run: () => void save() },
    ]);
  };

  const draw = () => {
    view.innerHTML = `<section class="panel"><h2>${esc(t("nav.settings"))}</h2>${tabRow(
      TABS.map((id) => ({ id, label: t(`settings.tab.${id}`) })),
      tab,
    )}<div class="tab-body">${body()}</div></section>`;
    view.querySelectorAll<HTMLButtonElement>("[data-tab]").forEach((b) =>
      b.addEventListener("click", () => {
        tab = b.dataset.tab!;
        draw();
      }),
    );
    view.querySelectorAll<HTMLInputElement | HTMLSelectElement>("[data-field]").forEach((el) =>
      el.addEventListener("change", () => void changed(el)),
    );
    setKeys();
  };

  const changed = async (el: HTMLInputElement | HTMLSelectElement) => {
    const field = el.dataset.field as keyof LauncherConfig;
    if (field === "lang") {
      await switchLanguage(el.value);
      return;
    }
    if (el instanceof HTMLInputElement && el.type === "checkbox") (edit as unknown as Record<string, unknown>)[field] = el.checked;
    else if (field === "jobs") edit.jobs = Math.max(0, Math.floor(Number(el.value) || 0));
    setKeys();
  };

  // The interface language is stored at once and shown without a reload.
  const switchLanguage = async (code: string) => {
    await setLanguage(code);
    ctx.shell();
    ctx.help(t("nav.settingsHelp"));
    draw();
    view.querySelector<HTMLElement>('[data-field="lang"]')?.focus();
    try {
      await invoke("save_config", { config: { ...saved, lang: code } });
      saved.lang = code;
      edit.lang = code;
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const revert = () => {
    edit = { ...saved };
    draw();
  };

  const save = async () => {
    try {
      await invoke("save_config", { config: edit });
      toast(t("common.settingsSaved"), "ok");
      await ctx.go("settings", { tab });
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  ctx.guard(async () => changes() === 0 || (await ctx.confirm(t("settings.discard"), t("common.yes"), t("common.no"))));
  ctx.help(t("nav.settingsHelp"));
  draw();
};
