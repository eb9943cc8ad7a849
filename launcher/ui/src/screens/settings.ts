// The settings screen: a form over Tervalis.ini, controls.ini and the
// launcher's own settings. Only the rows the player changed are written, and
// the INI files through the launcher's comment-keeping editor.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { currentLanguage, languageList, setLanguage, t } from "../i18n";
import { drawIcons } from "../icons";
import type { Screen } from "../shell";
import { toast } from "../ui";
import { banner, GameStatus, LauncherConfig, Overview } from "./common";
import { setupMessage } from "./messages";
import { FileId, Option, PRESETS, Row, settingsTabs, Tab } from "./settings_rows";
import {
  matchingPreset,
  monitorSize,
  Note,
  outputNote,
  outputSize,
  readRow,
  rowWrites,
  SEP,
  shapeOf,
  sizeText,
  slashes,
  ultrawideNote,
  Write,
} from "./settings_values";
import { statusLine, UpscalerFiles } from "./upscaler_status";

interface SettingsView {
  game_dir: string;
  game_exists: boolean;
  controls_exists: boolean;
  game: Record<string, string>;
  controls: Record<string, string>;
}

// The one thing that outlives the screen while the launcher runs.
let lastTab = 0;
let checkSerial = 0;

const label = (text: string | undefined, vars?: Record<string, string | number>) => (!text ? "" : text.includes(".") ? t(text, vars) : text);
const LAUNCHER_FLAGS = ["minimize_on_play", "build_pipelines", "game_art", "mods_browse"] as const;

function launcherTexts(c: LauncherConfig): Record<string, string> {
  const out: Record<string, string> = {
    repo_dir: c.repo_dir ?? "",
    game_dir: c.game_dir ?? "",
    jobs: String(c.jobs ?? 0),
    runner: c.runner ?? "",
    mods_registry: c.mods_registry ?? "",
  };
  for (const f of LAUNCHER_FLAGS) out[f] = c[f] ? "1" : "0";
  return out;
}

function applyLauncherWrite(copy: LauncherConfig, w: Write): void {
  const k = w.key;
  if ((LAUNCHER_FLAGS as readonly string[]).includes(k)) (copy as unknown as Record<string, unknown>)[k] = w.value === "1";
  else if (k === "jobs") copy.jobs = Math.max(0, Math.floor(Number(w.value)) || 0);
  else if (k === "runner" || k === "mods_registry") copy[k] = w.value.trim();
  else if (k === "repo_dir" || k === "game_dir") copy[k] = w.value.replace(/\\/g, "/");
}

const linuxPage = () => /Linux/.test(navigator.userAgent) && !/Android/.test(navigator.userAgent);
const stepButtons = (id: string, dir: -1 | 1, disabled: string) =>
  `<button type="button" class="btn step" tabindex="-1" data-step="${dir}" data-row-step="${esc(id)}"${disabled}>${dir < 0 ? "«" : "»"}</button>`;
// What a number row's value means, for rows that say it (the named values, else the number
// with its unit); null for rows that say nothing beside the field.
function numberMeaning(r: Row, value: string): string | null {
  if (!r.names && !r.unit) return null;
  const named = r.names?.[value.trim()];
  if (named) return t(named);
  return r.unit && value.trim() ? `${value.trim()} ${t(r.unit)}` : "";
}

// The arrows and their control on one line, whatever the width: the control shrinks instead.
const stepper = (id: string, control: string, disabled: string) =>
  `<span class="stepper">${stepButtons(id, -1, disabled)}${control}${stepButtons(id, 1, disabled)}</span>`;

// The tab strip on one line when its tabs fit, else on two, never past the window's edge
// (a language's captions may be longer than the smallest window has room for).
function fitTabStrip(root: ParentNode): void {
  const strip = root.querySelector<HTMLElement>(".settings .tabs");
  if (!strip) return;
  strip.classList.remove("wrap");
  if (strip.scrollWidth > strip.clientWidth) strip.classList.add("wrap");
}
window.addEventListener("resize", () => fitTabStrip(document));

// A text field grows to hold its whole placeholder (the row's default, said in the page's
// language), which its usual width cuts off in some languages and modes.
function fitPlaceholders(root: HTMLElement): void {
  const measure = document.createElement("canvas").getContext("2d");
  if (!measure) return;
  root.querySelectorAll<HTMLInputElement>('.setting-control input[type="text"][placeholder]').forEach((input) => {
    const style = getComputedStyle(input);
    measure.font = style.font;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const extra = Math.ceil(measure.measureText(input.placeholder).width - room);
    if (extra > 0) input.style.minWidth = `${(style.boxSizing === "border-box" ? input.offsetWidth : room) + extra}px`;
  });
}

export const settingsScreen: Screen = async (view, ctx) => {
  const [config, status, overview] = await Promise.all([
    invoke<LauncherConfig>("get_config"),
    invoke<GameStatus>("game_status").catch(() => null),
    invoke<Overview>("get_overview").catch(() => null),
  ]);
  let files: SettingsView;
  // Why the game's settings could not be read (no repository, say): shown instead of the files.
  let readError = "";
  try {
    files = await invoke<SettingsView>("read_settings");
  } catch (e) {
    readError = setupMessage(errorText(e));
    files = { game_dir: "", game_exists: false, controls_exists: false, game: {}, controls: {} };
  }
  // A release package has no repository to point at.
  const tabs = settingsTabs(linuxPage(), !!overview?.package);
  const launcher = launcherTexts(config);
  const editable = (file: FileId) => file !== "controls" || files.controls_exists;
  const rowFile = new Map<string, FileId>();
  const rows: Row[] = [];
  for (const tab of tabs)
    for (const r of tab.rows) {
      rowFile.set(r.id, tab.file);
      rows.push(r);
    }
  const look = (file: FileId) => (sec: string | undefined, key: string) =>
    file === "launcher" ? launcher[key] : (file === "game" ? files.game : files.controls)[`${(sec ?? "").toLowerCase()}.${key.toLowerCase()}`];
  const values = new Map<string, string>();
  for (const r of rows) values.set(r.id, readRow(r, look(rowFile.get(r.id)!), currentLanguage()));
  const snapshot = new Map(values);
  const value = (id: string) => values.get(id) ?? "";
  const changedRows = () => rows.filter((r) => r.type !== "preset" && values.get(r.id) !== snapshot.get(r.id));
  const monitor = monitorSize(screen.width, screen.height, window.devicePixelRatio || 1);
  let upscalers: UpscalerFiles | null = null;
  let checkTimer: ReturnType<typeof setTimeout> | undefined;

  if (lastTab >= tabs.length || !editable(tabs[lastTab].file)) lastTab = 0;

  // ---- rows ---------------------------------------------------------------

  const optionsOf = (r: Row): Option[] => {
    if (r.type === "language") return languageList().map((l) => [l.code, l.name]);
    if (r.type === "preset") return Object.keys(PRESETS).map((p) => [p, `settings.preset.${p}`]);
    const list = [...(r.options ?? [])];
    const v = value(r.id);
    if (r.id === "output") {
      const mine = list.findIndex(([o]) => o !== "--" && o !== "console" && sizeMatches(o));
      if (mine >= 0) list[mine] = [list[mine][0], `${label(list[mine][1])} — ${t("settings.output.thisMonitor")}`];
      else list.push([`${monitor.w}x${monitor.h}`, t("settings.output.monitor", { size: sizeText(monitor), shape: shapeOf(monitor) })]);
    }
    if (!list.some(([o]) => o !== "--" && o === v)) list.push([v, v]);
    return list;
  };
  const sizeMatches = (o: string) => {
    const s = outputSize(o);
    return !!s && s.w === monitor.w && s.h === monitor.h;
  };

  const selectHtml = (r: Row, disabled: string) => {
    const opts = optionsOf(r);
    const current = r.type === "preset" ? matchingPreset(value) : value(r.id);
    let html = r.type === "preset" && !current ? `<option value="" disabled selected>${esc(t("settings.preset.custom"))}</option>` : "";
    let open = false;
    for (const [o, l] of opts) {
      if (o === "--") {
        html += `${open ? "</optgroup>" : ""}<optgroup label="${esc(label(l))}">`;
        open = true;
        continue;
      }
      html += `<option value="${esc(o)}"${o === current ? " selected" : ""}>${esc(label(l))}</option>`;
    }
    if (open) html += "</optgroup>";
    return `<select data-field="${esc(r.id)}"${disabled}>${html}</select>`;
  };

  const noteHtml = (n: Note | null) =>
    n ? `<div class="note ${n.kind}" data-note>${esc(t(n.key, n.vars) + (n.drawn ? t("settings.note.drawnAt", { size: n.drawn }) : ""))}</div>` : "";

  const rowNote = (r: Row) => {
    const uwOn = value("ultrawide") === "1";
    if (r.id === "output") return noteHtml(outputNote(value("output"), uwOn, monitor));
    if (r.note === "ultrawide") return noteHtml(ultrawideNote(value("output"), uwOn));
    return "";
  };

  const dlssChosen = () => value("upscaler") === "dlss" || value("frame_gen") === "dlss";
  const statusHtml = (r: Row) => {
    if (!r.status) return "";
    const line = statusLine(r.status, upscalers, dlssChosen());
    if (!line) return `<div class="file-status" data-status="${r.status}"></div>`;
    return `<div class="file-status" data-status="${r.status}">${esc(line.text)}${line.warn ? `<div class="note warn">${esc(line.warn)}</div>` : ""}</div>`;
  };

  const control = (r: Row, disabled: string) => {
    const v = value(r.id);
    const id = esc(r.id);
    switch (r.type) {
      case "select":
      case "rate":
      case "language":
      case "preset":
        return stepper(r.id, selectHtml(r, disabled), disabled);
      case "toggle": {
        const on = v === "1";
        const text = on ? label(r.onLabel ?? "common.on") : label(r.offLabel ?? "common.off");
        return stepper(r.id, `<label class="switch"><input type="checkbox" data-field="${id}"${on ? " checked" : ""}${disabled}><span>${esc(text)}</span></label>`, disabled);
      }
      case "size": {
        const [w, h] = v.split(SEP);
        const field = (part: string, x: string) =>
          `<input type="number" min="320" max="16384" data-field="${id}" data-part="${part}" value="${esc(x ?? "")}"${disabled}>`;
        return `${field("w", w)}<span>x</span>${field("h", h)}`;
      }
      case "autonum": {
        const auto = v.toLowerCase() === "auto";
        return `<label class="switch"><input type="checkbox" data-field="${id}" data-part="auto"${auto ? " checked" : ""}${disabled}><span>${esc(label(r.autoLabel))}</span></label>
          <input type="number" min="${r.min}" max="${r.max}" data-field="${id}" data-part="num" value="${esc(auto ? String(r.numDefault) : v)}"${auto || disabled ? " disabled" : ""}><span>${esc(label(r.unit))}</span>`;
      }
      case "range":
        return `<input type="range" min="0" max="${r.max! * 100}" step="1" data-field="${id}" value="${esc(v)}"${disabled}><span data-readout="${id}">${esc(v)} ${esc(label(r.unit))}</span>`;
      case "number": {
        const said = numberMeaning(r, v);
        return `<input type="number" min="${r.min}" max="${r.max}" data-field="${id}" value="${esc(v)}"${disabled}>${
          said === null ? "" : `<span class="value-meaning" data-readout="${id}">${esc(said)}</span>`
        }`;
      }
      case "path":
        return `<input type="text" data-field="${id}" value="${esc(v)}" placeholder="${esc(label(r.placeholder))}"${disabled}><button type="button" class="btn" data-browse="${id}"${disabled}>${esc(t("common.browse"))}</button>`;
      default:
        return `<input type="text" data-field="${id}" value="${esc(v)}" placeholder="${esc(label(r.placeholder))}"${disabled}>`;
    }
  };

  const rowHtml = (r: Row, file: FileId) => {
    const disabled = editable(file) ? "" : " disabled";
    return `<div class="field setting" data-row="${esc(r.id)}" data-help="${esc(label(r.hint))}">
      <div class="setting-text"><label>${esc(label(r.label))}</label>${r.hint ? `<small class="muted">${esc(label(r.hint))}</small>` : ""}${rowNote(r)}${statusHtml(r)}</div>
      <div class="setting-control">${control(r, disabled)}</div></div>`;
  };

  // ---- drawing ------------------------------------------------------------

  const tabBar = () =>
    `<div class="tabs" role="tablist"><button type="button" class="tab-step" tabindex="-1" data-tab-step="-1">« <kbd class="glyph kbd">Q</kbd><kbd class="glyph pad">L</kbd></button>${tabs
      .map(
        (tab: Tab, i) =>
          `<button type="button" role="tab" tabindex="-1" data-tab="${esc(tab.id)}" title="${esc(editable(tab.file) ? t(tab.title) : t("settings.tabNeedsControls"))}" aria-selected="${i === lastTab}"${editable(tab.file) ? "" : " disabled"}><i data-icon="${esc(tab.icon)}"></i>${esc(t(tab.caption))}</button>`,
      )
      .join("")}<button type="button" class="tab-step" tabindex="-1" data-tab-step="1"><kbd class="glyph kbd">E</kbd><kbd class="glyph pad">R</kbd> »</button></div>`;

  const banners = () =>
    (status?.state === "running" ? banner("warn", t("settings.gameRunning")) : "") +
    (readError
      ? banner("danger", readError)
      : files.controls_exists
        ? ""
        : `<div class="banner info" role="status">${esc(t("settings.noControlsBefore"))} <code>${esc(files.game_dir)}</code>. ${esc(t("settings.noControlsAfter"))} ${esc(t("settings.tabNeedsControls"))}</div>`);

  const setKeys = () => {
    const n = changedRows().length;
    const note = n === 0 ? t("common.noChanges") : n === 1 ? t("common.unsavedOne") : t("common.unsavedMany", { count: n });
    ctx.keys([
      { kbd: "r", pad: "Y", label: t("common.revert"), disabled: n === 0, run: revert },
      { kbd: "s", pad: "X", label: t("common.save"), disabled: n === 0, note, run: () => void save() },
    ]);
  };

  const draw = () => {
    if (!ctx.live()) return;
    const tab = tabs[lastTab];
    view.innerHTML = `<section class="panel settings"><h2>${esc(t("nav.settings"))}</h2>${tabBar()}${banners()}<div class="tab-body" data-file="${tab.file}">${tab.rows
      .map((r) => rowHtml(r, tab.file))
      .join("")}</div></section>`;
    drawIcons(view);
    fitPlaceholders(view);
    fitTabStrip(view);
    wire();
    setKeys();
    scheduleCheck(0);
  };

  const redrawKeepingFocus = () => {
    const el = document.activeElement as HTMLElement | null;
    const marker = el?.dataset.field ? `[data-field="${CSS.escape(el.dataset.field)}"]${el.dataset.part ? `[data-part="${el.dataset.part}"]` : ""}` : "";
    draw();
    if (marker) view.querySelector<HTMLElement>(marker)?.focus();
  };

  const selectTab = (i: number) => {
    lastTab = i;
    draw();
  };

  const stepTab = (dir: number) => {
    const usable = tabs.map((tab, i) => (editable(tab.file) ? i : -1)).filter((i) => i >= 0);
    const at = usable.indexOf(lastTab);
    selectTab(usable[(at + dir + usable.length) % usable.length]);
  };

  // ---- changes ------------------------------------------------------------

  const wire = () => {
    view.querySelectorAll<HTMLButtonElement>("[data-tab]").forEach((b) =>
      b.addEventListener("click", () => selectTab(tabs.findIndex((tab) => tab.id === b.dataset.tab))),
    );
    view.querySelectorAll<HTMLButtonElement>("[data-tab-step]").forEach((b) => b.addEventListener("click", () => stepTab(Number(b.dataset.tabStep))));
    view.querySelectorAll<HTMLButtonElement>("[data-row-step]").forEach((b) =>
      b.addEventListener("click", () => {
        const el = view.querySelector<HTMLInputElement | HTMLSelectElement>(`[data-field="${CSS.escape(b.dataset.rowStep!)}"]`);
        if (!el || el.disabled) return;
        if (el instanceof HTMLSelectElement) {
          const n = el.options.length;
          for (let k = 1, i = el.selectedIndex; k <= n; ++k) {
            const j = (i + Number(b.dataset.step) * k + n * n) % n;
            if (!el.options[j].disabled) {
              el.selectedIndex = j;
              break;
            }
          }
        } else el.checked = !el.checked;
        el.dispatchEvent(new Event("change", { bubbles: true }));
      }),
    );
    view.querySelectorAll<HTMLInputElement | HTMLSelectElement>("[data-field]").forEach((el) => {
      const live = el instanceof HTMLInputElement && ["text", "number", "range"].includes(el.type);
      el.addEventListener(live ? "input" : "change", () => void changed(el));
    });
    view.querySelectorAll<HTMLButtonElement>("[data-browse]").forEach((b) => b.addEventListener("click", () => void browse(b.dataset.browse!)));
  };

  const rowOf = (id: string) => rows.find((r) => r.id === id)!;

  const changed = async (el: HTMLInputElement | HTMLSelectElement) => {
    const r = rowOf(el.dataset.field!);
    const part = el.dataset.part;
    if (r.type === "language") return switchLanguage(el.value);
    if (r.type === "preset") {
      for (const [id, v] of Object.entries(PRESETS[el.value] ?? {})) {
        values.set(id, v);
        if (id === "render_ratio") values.set("sr_tier", v);
      }
      return redrawKeepingFocus();
    }
    if (el instanceof HTMLInputElement && el.type === "checkbox") {
      if (r.type === "autonum") values.set(r.id, el.checked ? "auto" : String(r.numDefault));
      else values.set(r.id, el.checked ? "1" : "0");
      // A switch that nothing else reads changes in place, keeping its element.
      if (!affectsOthers(r)) return switchedInPlace(r, el);
    } else if (r.type === "size") {
      const [w, h] = value(r.id).split(SEP);
      values.set(r.id, part === "w" ? el.value + SEP + h : w + SEP + el.value);
    } else values.set(r.id, el.value);
    if (r.id === "render_ratio") values.set("sr_tier", el.value);
    if (r.id === "sr_tier") values.set("render_ratio", el.value);
    if (r.type === "range") {
      const out = view.querySelector(`[data-readout="${CSS.escape(r.id)}"]`);
      if (out) out.textContent = `${el.value} ${label(r.unit)}`;
      return setKeys();
    }
    if (el instanceof HTMLInputElement && (el.type === "text" || el.type === "number")) {
      const said = el.type === "number" ? numberMeaning(r, el.value) : null;
      const out = view.querySelector(`[data-readout="${CSS.escape(r.id)}"]`);
      if (out && said !== null) out.textContent = said;
      setKeys();
      if (r.status) scheduleCheck(300);
      return;
    }
    redrawKeepingFocus();
  };

  const affectsOthers = (r: Row) => r.id === "ultrawide" || r.id in PRESETS.low;
  const switchedInPlace = (r: Row, el: HTMLInputElement) => {
    const caption = el.parentElement?.querySelector("span");
    if (r.type === "autonum") {
      const num = view.querySelector<HTMLInputElement>(`[data-field="${CSS.escape(r.id)}"][data-part="num"]`);
      if (num) {
        num.disabled = el.checked;
        num.value = el.checked ? String(r.numDefault) : value(r.id);
      }
    } else if (caption) caption.textContent = el.checked ? label(r.onLabel ?? "common.on") : label(r.offLabel ?? "common.off");
    setKeys();
  };

  const browse = async (id: string) => {
    const r = rowOf(id);
    try {
      const picked = await invoke<string | null>("pick_folder", { title: t("common.choose", { label: label(r.label) }), start: value(id).trim() || null });
      if (picked) {
        values.set(id, picked);
        redrawKeepingFocus();
      }
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  // ---- the upscaler file check --------------------------------------------

  const scheduleCheck = (ms: number) => {
    clearTimeout(checkTimer);
    if (!rows.some((r) => r.status && tabs[lastTab].rows.includes(r))) return;
    checkTimer = setTimeout(() => void check(), ms);
  };

  const check = async () => {
    const serial = ++checkSerial;
    const dir = (id: string) => slashes(value(id));
    try {
      const answer = await invoke<UpscalerFiles>("upscaler_files", {
        fsrDir: dir("fsr_dll"),
        dlssDir: dir("dlss_dll"),
        xessDir: dir("xess_dll"),
        frameGenDlss: value("frame_gen") === "dlss",
      });
      if (serial !== checkSerial || !view.isConnected) return;
      upscalers = answer;
      for (const r of rows.filter((x) => x.status)) {
        const old = view.querySelector(`[data-status="${r.status}"]`);
        if (old) old.outerHTML = statusHtml(r);
      }
    } catch {
      // a failed check leaves the lines as they are
    }
  };

  // ---- saving -------------------------------------------------------------

  const revert = () => {
    for (const [k, v] of snapshot) values.set(k, v);
    draw();
  };

  const save = async () => {
    const edits: Write[] = [];
    const copy: LauncherConfig = { ...config };
    for (const r of changedRows()) {
      const file = rowFile.get(r.id)!;
      for (const w of rowWrites(r, value(r.id), file)) {
        if (file === "launcher") applyLauncherWrite(copy, w);
        else edits.push(w);
      }
    }
    try {
      if (edits.length) await invoke("write_settings", { edits });
      if (JSON.stringify(copy) !== JSON.stringify(config)) await invoke("save_config", { config: copy });
      toast(t("common.settingsSaved"), "ok");
      await ctx.go("settings");
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  // The interface language is stored at once and shown without a reload;
  // the game's own menus follow it.
  const switchLanguage = async (code: string) => {
    if (code === currentLanguage()) return;
    try {
      await invoke("save_config", { config: { ...config, lang: code } });
    } catch (e) {
      toast(errorText(e), "error");
      return redrawKeepingFocus();
    }
    config.lang = code;
    await invoke("write_settings", { edits: [{ file: "game", section: "gfx", key: "ui_language", value: code === "zh" ? "zh" : "auto" }] }).catch(() => undefined);
    await setLanguage(code);
    values.set("lang", code);
    snapshot.set("lang", code);
    ctx.shell();
    help();
    redrawKeepingFocus();
  };

  const help = () => ctx.help(`${t("settings.introBefore")} ${files.game_dir} ${t("settings.introAfter")}`);

  ctx.guard(async () => changedRows().length === 0 || (await ctx.confirm(t("settings.discard"), t("common.yes"), t("common.no"))));
  help();
  draw();
};

