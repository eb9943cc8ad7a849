// The mods screen's list: every name and path from the mods folder goes in
// as text.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { banner, tabRow } from "./common";

interface ModEntry {
  folder: string;
  name: string;
  author?: string;
  version?: string;
  off_by_name?: boolean;
}

interface ModList {
  mods_dir: string;
  mods: ModEntry[];
}

export const modsScreen: Screen = async (view, ctx) => {
  ctx.help(t("mods.help"));
  let tab = "installed";
  let list: ModList | null = null;
  let error = "";
  const draw = () => {
    const tabs = tabRow(
      [
        { id: "installed", label: t("mods.tabInstalled") },
        { id: "browse", label: t("mods.tabBrowse") },
      ],
      tab,
    );
    let body: string;
    if (tab === "browse") body = `<p class="muted">${esc(t("mods.helpBrowse"))}</p>`;
    else if (error) body = banner("danger", error);
    else if (!list) body = `<p class="muted">${esc(t("mods.reading"))}</p>`;
    else if (!list.mods.length) body = `<p class="muted">${esc(t("mods.none", { dir: list.mods_dir }))}</p>`;
    else
      body = `<ul class="mod-list">${list.mods
        .map(
          (m) => `<li class="row mod" data-folder="${esc(m.folder)}">
          <span class="mod-name">${esc(m.name)}</span>
          ${m.version ? `<span class="muted">${esc(m.version)}</span>` : ""}
          ${m.off_by_name ? `<span class="chip warn">${esc(t("mods.offByName"))}</span>` : ""}
          <button type="button" class="btn" data-open="${esc(m.folder)}">${esc(t("mods.open"))}</button>
          <button type="button" class="btn danger" data-delete="${esc(m.folder)}">${esc(t("mods.delete"))}</button></li>`,
        )
        .join("")}</ul>`;
    view.innerHTML = `<section class="panel"><h2>${esc(t("mods.title"))}</h2>${tabs}<div class="tab-body">${body}</div></section>`;
    view.querySelectorAll<HTMLButtonElement>("[data-tab]").forEach((b) =>
      b.addEventListener("click", () => {
        tab = b.dataset.tab!;
        draw();
      }),
    );
    view.querySelectorAll<HTMLButtonElement>("[data-open]").forEach((b) =>
      b.addEventListener("click", () => invoke("mods_open", { folder: b.dataset.open }).catch((e) => toast(errorText(e), "error"))),
    );
    view.querySelectorAll<HTMLButtonElement>("[data-delete]").forEach((b) =>
      b.addEventListener("click", async () => {
        const mod = list?.mods.find((m) => m.folder === b.dataset.delete);
        if (!mod || !(await ctx.confirm(t("mods.deleteAsk", { name: mod.name }), t("mods.delete"), t("common.cancel")))) return;
        try {
          await invoke("mods_delete", { folder: mod.folder });
          toast(t("mods.deleted", { name: mod.name }), "ok");
          await load();
        } catch (e) {
          toast(errorText(e), "error");
        }
      }),
    );
  };
  const load = async () => {
    try {
      list = await invoke<ModList>("mods_list");
      error = "";
    } catch (e) {
      error = errorText(e);
    }
    draw();
  };
  ctx.keys([{ kbd: "f", pad: "Y", label: t("mods.refresh"), run: () => void load() }]);
  draw();
  await load();
};
