// The Mods screen: the installed mods with their parts, order and clashes,
// installs from an archive, a folder or a download after showing what they
// hold, and (when the settings allow it) browsing the mod site.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import { drawIcons } from "../icons";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { banner, GameStatus, LauncherConfig, networkBanner, tabRow } from "./common";
import { setupMessage } from "./messages";
import {
  clashCard,
  detailView,
  DetailState,
  dis,
  installCard,
  itemCard,
  modCard,
  orderText,
  PickState,
  workCard,
  WorkState,
} from "./mods_cards";
import {
  BrowseFile,
  BrowseItem,
  BrowsePage,
  InstallOffer,
  InstallResult,
  isActive,
  itemKey,
  ModDetail,
  ModList,
  ModProgress,
  needsBuild,
  newItems,
} from "./mods_data";

interface SetupProgress {
  state: string;
  message: string;
  done: number;
  total: number;
}

interface SetupStatusView {
  progress: SetupProgress;
  complete: boolean;
}

const POLL_MS = 300;
const SORTS = ["likes", "downloads", "updated", "newest"];
const SOURCES = ["all", "registry", "gamebanana"];

export const modsScreen: Screen = async (view, ctx) => {
  const [game, setup, config] = await Promise.all([
    invoke<GameStatus>("game_status").catch(() => null),
    invoke<SetupStatusView>("setup_status").catch(() => null),
    invoke<LauncherConfig>("get_config").catch(() => null),
  ]);
  const browsing = !!config?.mods_browse;
  const featured = !!config?.mods_registry?.trim();
  let gameState = game?.state ?? "idle";
  let setupStatus: SetupStatusView | null = setup;
  let setupRun: SetupProgress | null = setup?.progress.state === "running" ? setup.progress : null;
  let list: ModList | null = null;
  let listError = "";
  let busy = false;
  let offer: InstallOffer | null = null;
  let offerSource = "";
  let picks = new Map<string, PickState>();
  let win = false;
  let needsBuildMark = false;
  let tab: "installed" | "browse" = "installed";
  let work: WorkState | null = null;
  let poll: ReturnType<typeof setInterval> | undefined;
  let downloading: string | null = null;
  let detail: DetailState | null = null;
  let detailSerial = 0;
  const browse = {
    source: featured ? "all" : "gamebanana",
    sort: "likes",
    query: "",
    items: [] as BrowseItem[],
    page: 0,
    more: false,
    loading: false,
    loaded: false,
    registryError: "",
    siteError: "",
    serial: 0,
  };

  const root = document.createElement("section");
  root.className = "panel mods";
  if (!ctx.live()) return;
  view.append(root);

  const gameRunning = () => gameState === "running" || gameState === "building";
  const setupComplete = () => !setupStatus || setupStatus.complete;
  const locked = () => gameRunning() || busy || setupRun !== null;
  const help = () => ctx.help(t(tab === "browse" ? "mods.helpBrowse" : "mods.help"));

  // ---- drawing ------------------------------------------------------------

  const installedBody = () => {
    if (!list) return listError ? "" : `<p class="muted">${esc(t("mods.reading"))}</p>`;
    const lockedNow = locked();
    const addOff = dis(lockedNow || offer !== null);
    let html = list.recovered ? banner("ok", t("mods.recovered", { count: list.recovered })) : "";
    html += `<div class="card"><h3>${esc(t("mods.title"))}</h3><div class="row-buttons">
      <button type="button" class="btn primary" data-act="add-archive" title="${esc(t("mods.addArchiveHint"))}"${addOff}>${esc(t("mods.addArchive"))}</button>
      <button type="button" class="btn" data-act="add-folder" title="${esc(t("mods.addFolderHint"))}"${addOff}>${esc(t("mods.addFolder"))}</button>
      <button type="button" class="btn" data-act="open-dir">${esc(t("mods.openFolder"))}</button>
      <button type="button" class="btn" data-act="refresh">${esc(t("mods.refresh"))}</button></div>${orderText(list)}</div>`;
    const building = list.mods.filter((m) => needsBuild(m, setupComplete()));
    if (setupRun)
      html += `<div class="card build" data-build="running">${esc(t("mods.building"))} <span class="muted">${esc(setupRun.message)}</span>${
        setupRun.total ? `<progress class="bar" max="${setupRun.total}" value="${setupRun.done}"></progress>` : `<progress class="bar"></progress>`
      }</div>`;
    else if (needsBuildMark || building.length)
      html += `<div class="card build" data-build="needed">${banner("warn", `${t("mods.buildNeeded")} ${t("mods.buildNeededRest", { list: building.map((m) => m.name).join(", ") })}`)}
        <button type="button" class="btn primary" data-act="build-now"${dis(gameRunning() || busy)}>${esc(t("mods.buildNow"))}</button>
        <button type="button" class="btn" data-act="open-setup">${esc(t("mods.openSetup"))}</button></div>`;
    if (offer) html += installCard(offer, offerSource, picks, win, busy);
    html += clashCard(list);
    if (!list.mods.length) return html + `<p class="muted">${esc(t("mods.none", { dir: list.mods_dir }))}</p>`;
    const number = new Map<string, number>();
    for (const m of list.mods) if (isActive(m)) number.set(m.folder, number.size + 1);
    const top = list.mods.filter((m) => m.top_level).map((m) => m.folder);
    const v = { list, locked: lockedNow, setupComplete: setupComplete(), number };
    return html + `<ul class="mod-list">${list.mods.map((m) => modCard(m, v, top)).join("")}</ul>`;
  };

  const browseBody = () => {
    const mods = list?.mods ?? [];
    if (detail) return detailView(detail, mods, { locked: locked(), offer: offer !== null, downloading });
    const off = dis(browse.loading);
    const options = (names: string[], prefix: string, current: string) =>
      names.map((n) => `<option value="${n}"${n === current ? " selected" : ""}>${esc(t(`${prefix}${n}`))}</option>`).join("");
    let html = banner("warn", t("mods.browseCompat"));
    html += `<div class="card"><h3>${esc(t("mods.browseTitle"))}</h3><div class="field browse-bar">
      <input type="text" maxlength="100" data-act="query" placeholder="${esc(t("mods.searchPlaceholder"))}" value="${esc(browse.query)}">
      <button type="button" class="btn" data-act="search"${off}>${esc(t("mods.search"))}</button>
      <select data-act="sort" aria-label="${esc(t("mods.sort"))}"${off}>${options(SORTS, "mods.sort.", browse.sort)}</select>
      ${featured ? `<select data-act="source" aria-label="${esc(t("mods.source"))}"${off}>${options(SOURCES, "mods.source.", browse.source)}</select>` : ""}</div></div>`;
    if (browse.registryError)
      html += networkBanner(t("mods.registryName"), browse.registryError, t("mods.registryError", { error: browse.registryError }));
    if (browse.siteError) html += networkBanner("GameBanana", browse.siteError, t("mods.gamebananaError", { error: browse.siteError }));
    if (!browse.items.length && browse.loading) html += `<p class="muted">${esc(t("mods.browseLoading"))}</p>`;
    else if (!browse.items.length && browse.loaded && !browse.registryError && !browse.siteError) html += `<p class="muted">${esc(t("mods.browseNone"))}</p>`;
    html += `<ul class="mod-list">${browse.items.map((i) => itemCard(i, itemKey(i), mods)).join("")}</ul>`;
    const retry = browse.siteError && browse.page > 0;
    if (browse.items.length && (browse.loading || browse.more || retry))
      html += `<button type="button" class="btn" data-act="more"${off}>${esc(
        t(browse.loading ? "mods.browseLoading" : browse.siteError ? "mods.browseRetry" : "mods.browseMore"),
      )}</button>`;
    return html;
  };

  const draw = () => {
    if (!ctx.live()) return;
    const focus = document.activeElement as HTMLElement | null;
    const marker = focus && root.contains(focus) ? focusMarker(focus) : "";
    const scroll = view.scrollTop;
    const tabs = browsing
      ? tabRow(
          [
            { id: "installed", label: t("mods.tabInstalled") },
            { id: "browse", label: t("mods.tabBrowse") },
          ],
          tab,
        )
      : "";
    const banners = (listError ? banner("danger", listError) : "") + (gameRunning() ? banner("warn", t("mods.gameRunning")) : "");
    root.innerHTML = `<h2>${esc(t("mods.title"))}</h2>${tabs}${banners}${work ? workCard(work) : ""}<div class="tab-body" data-tab-body="${tab}">${
      tab === "browse" ? browseBody() : installedBody()
    }</div>`;
    drawIcons(root);
    view.scrollTop = scroll;
    if (marker) root.querySelector<HTMLElement>(marker)?.focus();
  };

  const focusMarker = (el: HTMLElement) => {
    const parts = ["act", "folder", "rel", "key", "file", "tab"]
      .filter((k) => el.dataset[k] !== undefined)
      .map((k) => `[data-${k}="${CSS.escape(el.dataset[k]!)}"]`);
    return parts.join("");
  };

  // ---- running commands ---------------------------------------------------

  const loadList = async () => {
    try {
      list = await invoke<ModList>("mods_list");
      listError = "";
    } catch (e) {
      listError = setupMessage(errorText(e));
    }
    setupStatus = await invoke<SetupStatusView>("setup_status").catch(() => setupStatus);
    draw();
  };

  // One change at a time: the busy mark, its toast, then the list anew.
  const change = async (run: () => Promise<string | void>) => {
    if (busy) return;
    busy = true;
    draw();
    try {
      const ok = await run();
      if (ok) toast(ok, "ok");
    } catch (e) {
      toast(errorText(e), "error");
    } finally {
      busy = false;
      stopWork();
    }
    await loadList();
  };

  const startWork = (kind: WorkState["kind"]) => {
    work = { kind, progress: null };
    clearInterval(poll);
    poll = setInterval(async () => {
      const p = await invoke<ModProgress | null>("mods_progress").catch(() => null);
      if (!work || !p) return;
      work.progress = p;
      const card = root.querySelector(".card.work");
      if (card) card.outerHTML = workCard(work);
    }, POLL_MS);
    draw();
  };

  const stopWork = () => {
    clearInterval(poll);
    poll = undefined;
    work = null;
  };

  const takeOffer = (o: InstallOffer, source: string) => {
    offer = o;
    offerSource = source;
    picks = new Map(o.candidates.map((c) => [c.rel, { on: true, name: c.name }]));
    win = false;
  };

  const dropOffer = async () => {
    if (!offer) return;
    const session = offer.session;
    offer = null;
    await invoke("mods_cancel_install", { session }).catch(() => undefined);
  };

  const inspect = async (kind: "inspect" | "folder") => {
    let path: string | null;
    try {
      path = await invoke<string | null>(kind === "inspect" ? "mods_pick_archive" : "mods_pick_folder");
    } catch (e) {
      toast(errorText(e), "error");
      return;
    }
    if (!path) return;
    await change(async () => {
      startWork(kind);
      takeOffer(await invoke<InstallOffer>("mods_inspect", { path }), "");
      offerSource = offer!.source;
    });
  };

  const install = async () => {
    if (!offer) return;
    const chosen = offer.candidates
      .filter((c) => picks.get(c.rel)?.on)
      .map((c) => ({ rel: c.rel, name: picks.get(c.rel)!.name.trim() || c.name }));
    if (!chosen.length) {
      toast(t("mods.installNone"), "error");
      return;
    }
    const session = offer.session;
    await change(async () => {
      startWork("install");
      const r = await invoke<InstallResult>("mods_install", { session, picks: chosen, win });
      offer = null;
      if (r.needs_setup) needsBuildMark = true;
      if (r.note) setTimeout(() => toast(r.note!, "error"));
      return t("mods.installed", { list: r.names.join(", ") });
    });
  };

  const reorder = async (folder: string, dir: -1 | 1) => {
    const top = (list?.mods ?? []).filter((m) => m.top_level).map((m) => m.folder);
    const at = top.indexOf(folder);
    const to = at + dir;
    if (at < 0 || to < 0 || to >= top.length) return;
    [top[at], top[to]] = [top[to], top[at]];
    if (!(await ctx.confirm(t("mods.reorderAsk"), t("common.yes"), t("common.no")))) return;
    await change(async () => void (await invoke("mods_reorder", { order: top })));
  };

  const setParts = (folder: string, which: "romfs" | "exefs") => {
    const m = list?.mods.find((x) => x.folder === folder);
    if (!m) return;
    const live = !m.off_by_name;
    const romfs = which === "romfs" ? !(m.romfs_on && live) : live && !!m.romfs_on;
    const exefs = which === "exefs" ? !(m.exefs_on && live) : live && !!m.exefs_on;
    return change(async () => void (await invoke("mods_set_parts", { folder, romfs, exefs })));
  };

  const remove = async (folder: string) => {
    const m = list?.mods.find((x) => x.folder === folder);
    if (!m || !(await ctx.confirm(t("mods.deleteAsk", { name: m.name }), t("mods.delete"), t("common.no")))) return;
    await change(async () => {
      await invoke("mods_delete", { folder });
      return t("mods.deleted", { name: m.name });
    });
  };

  const buildNow = async () => {
    setupRun = { state: "running", message: t("mods.buildStarting"), done: 0, total: 0 };
    draw();
    try {
      await invoke("start_setup");
    } catch (e) {
      setupRun = null;
      toast(errorText(e), "error");
      draw();
    }
  };

  // ---- browsing -----------------------------------------------------------

  const loadPage = async (anew: boolean) => {
    const serial = ++browse.serial;
    const oldCount = browse.items.length;
    browse.loading = true;
    if (anew) {
      browse.items = [];
      browse.page = 0;
      browse.more = false;
    }
    const page = anew || browse.page === 0 ? 1 : browse.page + 1;
    draw();
    try {
      const r = await invoke<BrowsePage>("mods_browse", { source: browse.source, sort: browse.sort, query: browse.query.trim(), page });
      if (serial !== browse.serial) return;
      browse.items = [...browse.items, ...newItems(browse.items, r.items)];
      browse.more = r.has_more;
      browse.registryError = r.registry_error ?? "";
      browse.siteError = r.gamebanana_error ?? "";
      if (!browse.siteError) browse.page = page;
    } catch (e) {
      if (serial !== browse.serial) return;
      browse.siteError = errorText(e);
    }
    browse.loading = false;
    browse.loaded = true;
    draw();
    if (!anew && oldCount) {
      const cards = root.querySelectorAll<HTMLElement>('[data-act="details"]');
      cards[Math.min(oldCount, cards.length - 1)]?.focus();
    }
  };

  const openDetail = async (key: string) => {
    const item = browse.items.find((i) => itemKey(i) === key);
    if (!item) return;
    const serial = ++detailSerial;
    detail = { item, data: null, loading: true, error: "" };
    draw();
    try {
      const data = await invoke<ModDetail>("mods_browse_detail", { source: item.source, id: item.id });
      if (serial !== detailSerial || !detail) return;
      detail.data = data;
    } catch (e) {
      if (serial !== detailSerial || !detail) return;
      detail.error = errorText(e);
    }
    detail.loading = false;
    draw();
  };

  const download = async (fileId: string) => {
    const d = detail;
    const file = d?.data?.files.find((f: BrowseFile) => f.id === fileId);
    if (!d || !file) return;
    // Without a checksum the download cannot be checked: the player decides.
    const unverified = !file.sha256;
    if (unverified && !(await ctx.confirm(t("mods.unverifiedAsk", { name: file.name }), t("mods.downloadAnyway"), t("common.no"))))
      return;
    downloading = fileId;
    let answer: InstallOffer | null = null;
    await change(async () => {
      startWork("download");
      answer = await invoke<InstallOffer>("mods_download", { item: d.item, file, unverified });
    });
    downloading = null;
    if (answer) {
      takeOffer(answer, d.item.name);
      tab = "installed";
      detail = null;
      help();
    }
    draw();
  };

  // ---- events from the page -----------------------------------------------

  root.addEventListener("click", (ev) => {
    const target = (ev.target as HTMLElement).closest<HTMLElement>("[data-act], [data-tab]");
    if (!target || (target as HTMLButtonElement).disabled) return;
    if (target.dataset.tab) {
      if (busy || target.dataset.tab === tab) return;
      tab = target.dataset.tab as typeof tab;
      help();
      draw();
      if (tab === "browse" && !browse.loaded && !browse.loading) void loadPage(true);
      return;
    }
    const folder = target.dataset.folder ?? target.dataset.open ?? target.dataset.delete ?? "";
    const actions: Record<string, () => unknown> = {
      "add-archive": () => inspect("inspect"),
      "add-folder": () => inspect("folder"),
      "open-dir": () => invoke("open_mods_dir").catch((e) => toast(errorText(e), "error")),
      refresh: () => loadList(),
      "build-now": () => buildNow(),
      "open-setup": () => ctx.go("setup"),
      romfs: () => setParts(folder, "romfs"),
      exefs: () => setParts(folder, "exefs"),
      up: () => reorder(folder, -1),
      down: () => reorder(folder, 1),
      open: () => invoke("mods_open", { folder }).catch((e) => toast(errorText(e), "error")),
      delete: () => remove(folder),
      install: () => install(),
      cancel: async () => {
        await dropOffer();
        draw();
      },
      search: () => loadPage(true),
      more: () => loadPage(browse.page === 0),
      details: () => openDetail(target.dataset.key!),
      back: () => {
        detail = null;
        draw();
      },
      "open-page": () => detail && invoke("mods_open_page", { url: detail.item.page_url }).catch((e) => toast(errorText(e), "error")),
      download: () => download(target.dataset.file!),
    };
    void actions[target.dataset.act!]?.();
  });

  root.addEventListener("input", (ev) => {
    const el = ev.target as HTMLInputElement;
    if (el.dataset.act === "pick-name") picks.get(el.dataset.rel!)!.name = el.value;
    if (el.dataset.act === "query") browse.query = el.value;
  });

  root.addEventListener("change", (ev) => {
    const el = ev.target as HTMLInputElement | HTMLSelectElement;
    const act = el.dataset.act;
    if (act === "pick" && el instanceof HTMLInputElement) {
      picks.get(el.dataset.rel!)!.on = el.checked;
      el.closest(".candidate")?.classList.toggle("inactive", !el.checked);
    } else if (act === "win" && el instanceof HTMLInputElement) {
      win = el.checked;
      const caption = el.parentElement?.querySelector("span");
      if (caption) caption.textContent = `${t("mods.installWin")}: ${t(win ? "common.on" : "common.off")}`;
    } else if (act === "sort" || act === "source") {
      browse[act] = el.value;
      void loadPage(true);
    }
  });

  root.addEventListener("keydown", (ev) => {
    if ((ev.target as HTMLElement).dataset?.act === "query" && ev.key === "Enter") void loadPage(true);
  });

  ctx.onSetup((p) => {
    const s = p as SetupProgress;
    if (s.state === "running") {
      setupRun = s;
      return draw();
    }
    setupRun = null;
    if (s.state === "done") {
      needsBuildMark = false;
      toast(t("mods.buildDone"), "ok");
    } else if (s.state === "error") toast(s.message || t("mods.buildFailed"), "error");
    void loadList();
  });

  ctx.onStatus((p) => {
    const was = gameRunning();
    gameState = (p as GameStatus).state;
    if (was && !gameRunning()) void loadList();
    else draw();
  });

  // Leaving waits for a running command; a pending offer's session goes.
  ctx.guard(async () => {
    if (busy) return false;
    clearInterval(poll);
    await dropOffer();
    return true;
  });

  ctx.keys([{ kbd: "f", pad: "Y", label: t("mods.refresh"), run: () => void loadList() }]);
  help();
  draw();
  await loadList();
};
