// The Mods screen's cards as HTML: every name, path and text from the mods
// folder or the mod site goes in escaped.
import { esc } from "../escape";
import { t } from "../i18n";
import { banner } from "./common";
import {
  BrowseItem,
  Candidate,
  formatBytes,
  formatCount,
  formatDate,
  hasCode,
  InstallOffer,
  installedCopy,
  isActive,
  ModDetail,
  ModEntry,
  ModList,
  ModProgress,
  needsBuild,
} from "./mods_data";

export const dis = (off: boolean) => (off ? " disabled" : "");
const chip = (kind: string, text: string) => `<span class="chip ${kind}">${esc(text)}</span>`;
const act = (name: string, label: string, extra = "", cls = "btn") =>
  `<button type="button" class="${cls}" data-act="${name}"${extra}>${esc(label)}</button>`;

export interface WorkState {
  kind: "inspect" | "folder" | "install" | "download";
  progress: ModProgress | null;
}

const OP_TEXT = { inspect: "mods.opInspect", folder: "mods.opInspectFolder", install: "mods.opInstall", download: "mods.opDownload" };

export function workCard(work: WorkState): string {
  const p = work.progress;
  let text = t(OP_TEXT[work.kind]);
  if (p) {
    const vars = { done: formatBytes(p.done), total: formatBytes(p.total) };
    if (p.stage === "download") text = t("mods.stageDownload", vars);
    else if (p.stage === "unpack") text = t(p.total ? "mods.stageUnpack" : "mods.stageUnpackSome", vars);
    else text = t("mods.stageInstall", vars);
  }
  const share = p && p.total ? Math.min(100, Math.floor((p.done * 100) / p.total)) : null;
  const bar = share === null ? `<progress class="bar"></progress>` : `<progress class="bar" max="100" value="${share}"></progress>`;
  return `<div class="card work" data-stage="${esc(p?.stage ?? "")}" aria-busy="true"><span class="spinner" aria-hidden="true"></span><span class="work-text">${esc(text)}</span>${bar}</div>`;
}

export function modChips(m: ModEntry, dllMods: boolean, setupComplete: boolean): string {
  const out: string[] = [];
  const live = !m.off_by_name;
  if (m.off_by_name) out.push(chip("warn", t("mods.offByName")));
  if (m.has_romfs) out.push(chip(m.romfs_on && live ? "ok" : "", t("mods.partRomfs")));
  const patches = m.patches ?? 0;
  if (patches) out.push(chip(m.exefs_on && live ? "ok" : "", patches === 1 ? t("mods.partPatch") : t("mods.partPatches", { count: patches })));
  if (m.dlls) out.push(chip(m.exefs_on && live && dllMods ? "ok" : "warn", t("mods.partDll")));
  if (m.sites) out.push(chip("", t("mods.partSites")));
  if (needsBuild(m, setupComplete)) out.push(chip("warn", t("mods.needsBuild")));
  return out.join("");
}

export interface InstalledView {
  list: ModList;
  locked: boolean;
  setupComplete: boolean;
  number: Map<string, number>;
}

export function modCard(m: ModEntry, v: InstalledView, topOrder: string[]): string {
  const folder = esc(m.folder);
  const at = topOrder.indexOf(m.folder);
  const line = [
    m.folder,
    m.author ?? "",
    m.version ? `v${m.version}` : "",
    m.bytes ? formatBytes(m.bytes) : "",
    m.has_romfs ? ((m.romfs_files ?? 0) === 1 ? t("mods.filesOne") : t("mods.files", { count: m.romfs_files ?? 0 })) : "",
  ].filter(Boolean);
  const partHelp = (hint: string) => (m.off_by_parent ? t("mods.offByParentHint") : t(hint));
  const part = (name: string, on: boolean | undefined, hint: string) =>
    `<button type="button" class="btn part${on && !m.off_by_name ? " on" : ""}" data-act="${name}" data-folder="${folder}" title="${esc(partHelp(hint))}" aria-pressed="${!!on && !m.off_by_name}"${dis(v.locked || !!m.off_by_parent)}>${esc(t(name === "romfs" ? "mods.partRomfs" : "mods.partExefs"))}: ${esc(t(on && !m.off_by_name ? "common.on" : "common.off"))}</button>`;
  const n = v.number.get(m.folder);
  return `<li class="row mod card${isActive(m) ? "" : " inactive"}" data-folder="${folder}">
    ${m.thumb ? `<img class="thumb" alt="" src="${esc(m.thumb)}">` : `<i class="thumb" data-icon="package"></i>`}
    <div class="mod-body"><div class="mod-head">${n ? `<span class="mod-number">${n}</span>` : ""}<span class="mod-name">${esc(m.name)}</span>${modChips(m, v.list.dll_mods !== false, v.setupComplete)}</div>
    <div class="muted mod-line">${esc(line.join(" · "))}</div>${m.description ? `<div class="mod-desc">${esc(m.description)}</div>` : ""}
    <div class="mod-buttons">${m.has_romfs ? part("romfs", m.romfs_on, "mods.romfsHint") : ""}${m.has_exefs ? part("exefs", m.exefs_on, "mods.exefsHint") : ""}
    ${m.top_level ? `<button type="button" class="btn" data-act="up" data-folder="${folder}" title="${esc(t("mods.upHint"))}"${dis(v.locked || at <= 0)}>${esc(t("mods.up"))}</button><button type="button" class="btn" data-act="down" data-folder="${folder}" title="${esc(t("mods.downHint"))}"${dis(v.locked || at < 0 || at >= topOrder.length - 1)}>${esc(t("mods.down"))}</button>` : ""}
    <button type="button" class="btn" data-act="open" data-open="${folder}">${esc(t("mods.open"))}</button>
    <button type="button" class="btn danger" data-act="delete" data-delete="${folder}"${dis(v.locked)}>${esc(t("mods.delete"))}</button></div></div></li>`;
}

export function orderText(list: ModList): string {
  const first = list.priority !== "last";
  const code = list.mods.some(hasCode);
  let text = t(first ? "mods.introFirst" : "mods.introLast");
  if (code) {
    const alternate = list.exefs_order === "alternate";
    text += " " + t(first ? "mods.patchOrderFirst" : "mods.patchOrderLast", { how: t(alternate ? "mods.patchOrderAlternate" : "mods.patchOrderLower") });
    if (first !== alternate) text += " " + t("mods.patchOrderCase");
  }
  let out = `<p class="muted order-text">${esc(text)}</p>`;
  if (code) out += banner("info", t("mods.patchesNote"));
  if (list.dll_mods === false && list.mods.some((m) => (m.dlls ?? 0) > 0)) out += banner("warn", t("mods.dllOff"));
  return out;
}

export function clashCard(list: ModList): string {
  const clashes = list.clashes ?? [];
  if (!clashes.length) return "";
  const name = (folder: string) => list.mods.find((m) => m.folder === folder)?.name ?? folder;
  const lines = clashes
    .map((c) => {
      const vars = { winner: name(c.winner), loser: name(c.loser), count: c.files };
      const more = c.files - c.examples.length;
      return `<details class="clash"><summary>${esc(t(c.files === 1 ? "mods.clashOne" : "mods.clashMany", vars))}</summary><ul>${c.examples
        .map((e) => `<li><code>${esc(e)}</code></li>`)
        .join("")}${more > 0 ? `<li class="muted">${esc(t("mods.andMore", { count: more }))}</li>` : ""}</ul></details>`;
    })
    .join("");
  return `<div class="card clashes"><h3>${esc(t("mods.clashes"))}</h3><p class="muted">${esc(t(list.priority === "last" ? "mods.clashesLast" : "mods.clashesFirst"))}</p>${lines}</div>`;
}

export interface PickState {
  on: boolean;
  name: string;
}

function candidateRow(c: Candidate, pick: PickState, busy: boolean): string {
  const rel = esc(c.rel);
  const chips = [
    c.has_romfs ? chip("", t("mods.partRomfs")) : "",
    c.patches ? chip("", c.patches === 1 ? t("mods.partPatch") : t("mods.partPatches", { count: c.patches })) : "",
    c.dlls ? chip("", t("mods.partDll")) : "",
    chip("", formatBytes(c.bytes)),
    c.exists ? chip("warn", t("mods.installReplaces")) : "",
  ].join("");
  return `<div class="field candidate${pick.on ? "" : " inactive"}" data-rel="${rel}">
    <label class="switch"><input type="checkbox" data-act="pick" data-rel="${rel}"${pick.on ? " checked" : ""}${dis(busy)}><span>${esc(t("mods.installThis"))}</span></label>
    <input type="text" maxlength="100" data-act="pick-name" data-rel="${rel}" aria-label="${esc(t("mods.installName"))}" value="${esc(pick.name)}"${dis(busy)}>
    ${chips}<code class="muted">${esc(c.rel || ".")}</code></div>`;
}

export function installCard(offer: InstallOffer, source: string, picks: Map<string, PickState>, win: boolean, busy: boolean): string {
  const n = offer.candidates.length;
  return `<div class="card install"><h3>${esc(t("mods.installTitle"))}</h3><p class="install-source"><code>${esc(source)}</code></p>
    <p>${esc(n === 1 ? t("mods.installFoundOne") : t("mods.installFoundMany", { count: n }))}</p>
    ${offer.candidates.map((c) => candidateRow(c, picks.get(c.rel)!, busy)).join("")}
    <div class="field" data-help="${esc(t("mods.installWinHint"))}"><label class="switch"><input type="checkbox" data-act="win"${win ? " checked" : ""}${dis(busy)}><span>${esc(t("mods.installWin"))}: ${esc(t(win ? "common.on" : "common.off"))}</span></label></div>
    <div class="field">${act("install", t("mods.install"), dis(busy), "btn primary")}${act("cancel", t("common.cancel"), dis(busy))}</div></div>`;
}

// ---- browsing -----------------------------------------------------------

export function itemChips(item: BrowseItem, mods: ModEntry[]): string {
  const out: string[] = [];
  if (item.source === "registry") out.push(chip("info", t("mods.featured")));
  const copy = installedCopy(mods, item);
  if (copy) out.push(copy.source_updated != null && item.updated_at > copy.source_updated ? chip("warn", t("mods.updateAvailable")) : chip("ok", t("mods.isInstalled")));
  if (item.category) out.push(chip("", item.category));
  if (item.likes != null) out.push(chip("", `♥ ${formatCount(item.likes)}`));
  if (item.downloads != null) out.push(chip("", `⤓ ${formatCount(item.downloads)}`));
  return out.join("");
}

const itemLine = (item: BrowseItem) =>
  [item.author, item.version ? `v${item.version}` : "", item.updated_at ? formatDate(item.updated_at) : ""].filter(Boolean).join(" · ");

export function itemCard(item: BrowseItem, key: string, mods: ModEntry[]): string {
  return `<li class="row card browse-item" data-key="${esc(key)}">
    ${item.thumbnail_url ? `<img class="thumb" alt="" loading="lazy" src="${esc(item.thumbnail_url)}">` : `<i class="thumb" data-icon="package"></i>`}
    <div class="mod-body"><div class="mod-head"><span class="mod-name">${esc(item.name)}</span>${itemChips(item, mods)}</div>
    <div class="muted mod-line">${esc(itemLine(item))}</div><div class="mod-desc">${esc(item.summary)}</div>
    <div class="mod-buttons">${act("details", t("mods.details"), ` data-key="${esc(key)}"`)}</div></div></li>`;
}

export interface DetailState {
  item: BrowseItem;
  data: ModDetail | null;
  loading: boolean;
  error: string;
}

export function detailView(d: DetailState, mods: ModEntry[], o: { locked: boolean; offer: boolean; downloading: string | null }): string {
  const item = d.item;
  const installed = !!installedCopy(mods, item);
  let body = "";
  if (d.loading) body += `<p class="muted">${esc(t("mods.browseLoading"))}</p>`;
  if (d.error) body += banner("danger", d.error);
  if (d.data) {
    body += `<div class="mod-desc long">${esc(d.data.description)}</div>${d.data.screenshots
      .map((s) => `<img class="shot" alt="" loading="lazy" src="${esc(s)}">`)
      .join("")}`;
    const files = d.data.files
      .map(
        (f) => `<div class="field file" data-file-id="${esc(f.id)}"><div class="mod-body"><span class="mod-name">${esc(f.name)}</span>
        <span class="muted">${esc([formatBytes(f.size_bytes), f.added_at ? formatDate(f.added_at) : ""].filter(Boolean).join(" · "))}</span>
        ${f.description ? `<div class="mod-desc">${esc(f.description)}</div>` : ""}</div>
        ${act("download", t(installed ? "mods.downloadReplace" : "mods.downloadInstall"), ` data-file="${esc(f.id)}"${dis(o.locked || o.offer || o.downloading !== null)}`, "btn primary")}</div>`,
      )
      .join("");
    body += `<div class="card files"><h3>${esc(t("mods.filesTitle"))}</h3>${o.offer ? banner("info", t("mods.installPending")) : ""}<p class="muted">${esc(
      t("mods.downloadNote"),
    )}</p>${files || `<p class="muted">${esc(t("mods.noFiles"))}</p>`}</div>`;
  }
  return `<div class="detail">${act("back", t("mods.back"), dis(o.downloading !== null))}
    <div class="card"><div class="mod-head"><span class="mod-name">${esc(item.name)}</span>${itemChips(item, mods)}</div>
    <div class="muted mod-line">${esc(itemLine(item))}</div>${item.page_url ? act("open-page", t("mods.openPage")) : ""}${body}</div></div>`;
}
