// The frame around the screens: the document skeleton, the navigation, the
// key bar and the router that switches screens.
import { esc, errorText } from "./escape";
import { t } from "./i18n";
import { drawIcons } from "./icons";
import { focusStart, forgetViewFocus, KeyTab, updateHelp } from "./input";
import { confirmDialog, toast } from "./ui";
import { updateAvailable, updates } from "./update_state";

export type ScreenName = "play" | "setup" | "mods" | "settings" | "about";
type Handler = (payload: unknown) => void;

export interface ScreenContext {
  go(screen: ScreenName, options?: Record<string, unknown>): Promise<void>;
  onStatus(handler: Handler): void;
  onSetup(handler: Handler): void;
  onLog(handler: Handler): void;
  onNup(handler: Handler): void;
  title(state: { ready: boolean; running: boolean }): void;
  keys(list: KeyTab[]): void;
  guard(check: () => Promise<boolean>): void;
  help(text: string): void;
  confirm(text: string, yes?: string, no?: string): Promise<boolean>;
  shell(): void;
  redraw(): Promise<void>;
  firstRun: boolean;
  options: Record<string, unknown>;
  // Whether this screen is still the one shown: a screen whose answers come after the player
  // moved on must not draw over the next screen.
  live(): boolean;
}

export type Screen = (view: HTMLElement, ctx: ScreenContext) => void | Promise<void>;

export const SCREENS: { name: ScreenName; label: string; help: string; icon: string }[] = [
  { name: "play", label: "nav.play", help: "nav.playHelp", icon: "play" },
  { name: "setup", label: "nav.setup", help: "nav.setupHelp", icon: "hammer" },
  { name: "mods", label: "nav.mods", help: "nav.modsHelp", icon: "package" },
  { name: "settings", label: "nav.settings", help: "nav.settingsHelp", icon: "settings" },
  { name: "about", label: "nav.about", help: "nav.aboutHelp", icon: "info" },
];

const $ = (id: string) => document.getElementById(id)!;

// The skeleton; the page's HTML file holds only the script, so the frame is
// laid here, before anything else runs.
export function buildSkeleton(): void {
  document.documentElement.lang = "en";
  document.documentElement.dataset.theme = "dark";
  document.body.innerHTML = `
  <div id="bg" aria-hidden="true"><video muted loop playsinline hidden></video></div>
  <div id="rings" aria-hidden="true"><i></i><i></i><i></i><i></i></div>
  <div id="app">
    <header id="head"><h1 id="screen-title"></h1></header>
    <nav id="nav" aria-label="Main"></nav>
    <main id="view" tabindex="-1"></main>
    <footer id="foot"><div id="help"></div><div id="keys"></div></footer>
  </div>
  <div id="cursor" hidden aria-hidden="true"><svg viewBox="0 0 24 24" width="26" height="26"><path d="M3 4l18 8-18 8 4-8z" fill="#d8b45a" stroke="#5a4214" stroke-width="1.2"/></svg></div>
  <div id="dialog" hidden></div>
  <div id="toast" aria-live="polite"></div>`;
  document.body.dataset.screen = "title";
  document.body.dataset.input = "kbd";
}

interface ShellState {
  screen: ScreenName;
  firstRun: boolean;
  options: Record<string, unknown>;
  handlers: { status?: Handler; setup?: Handler; log?: Handler; nup?: Handler };
  keys: KeyTab[];
  guard?: () => Promise<boolean>;
  help: string;
  titleState: { ready: boolean; running: boolean };
  serial: number;
  switching: boolean;
}

const state: ShellState = {
  screen: "play",
  firstRun: false,
  options: {},
  handlers: {},
  keys: [],
  help: "",
  titleState: { ready: false, running: false },
  serial: 0,
  switching: false,
};

const screens = new Map<ScreenName, Screen>();

export function registerScreen(name: ScreenName, screen: Screen): void {
  screens.set(name, screen);
}

export function setFirstRun(on: boolean): void {
  state.firstRun = on;
}

// The game's running mark for the navigation, kept current by the shell's
// own "game-status" listener; Play also tells whether the game can start.
export function setGameRunning(running: boolean): void {
  if (state.titleState.running === running) return;
  state.titleState = { ...state.titleState, running };
  if (document.getElementById("nav")?.childElementCount) drawNav();
}

export function currentScreen(): ScreenName {
  return state.screen;
}

export function onTitleScreen(): boolean {
  return state.screen === "play";
}

export function switchingScreens(): boolean {
  return state.switching;
}

export function screenHelp(): string {
  return state.help;
}

export function forward(kind: keyof ShellState["handlers"], payload: unknown): void {
  state.handlers[kind]?.(payload);
}

// The key tabs of the screen, then the shell's own.
export function keyTabs(): KeyTab[] {
  const own: KeyTab =
    state.screen === "play"
      ? { kbd: "Enter", pad: "A", label: t("keys.confirm") }
      : { kbd: "Esc", pad: "B", label: t("keys.back"), run: back };
  return [...state.keys, own];
}

function keyGlyph(key: string): string {
  return key === "Enter" ? "⏎" : key.toUpperCase();
}

function drawKeys(): void {
  const tabs = keyTabs();
  $("keys").innerHTML = tabs
    .map(
      (k, i) => `<button type="button" class="key-tab" tabindex="-1" data-key="${i}"${k.disabled ? " disabled" : ""}>
      <kbd class="glyph kbd">${esc(keyGlyph(k.kbd ?? ""))}</kbd><kbd class="glyph pad">${esc(k.pad ?? "")}</kbd>
      <span class="key-label">${esc(k.label)}</span>${k.note ? `<span class="key-note">${esc(k.note)}</span>` : ""}</button>`,
    )
    .join("");
  $("keys").querySelectorAll<HTMLButtonElement>(".key-tab").forEach((b) =>
    b.addEventListener("click", () => {
      const k = tabs[Number(b.dataset.key)];
      if (!k.disabled) k.run?.();
    }),
  );
}

function drawNav(): void {
  const { ready, running } = state.titleState;
  const onPlay = state.screen === "play";
  const items = SCREENS.map((s) => {
    const label = s.name === "play" && running ? t("play.running") : t(s.label);
    // Marked, not disabled: a disabled button would drop the focus, and Enter after the run
    // would then press whatever item took it (input.ts, waiting controls).
    const disabled = s.name === "play" && onPlay && (!ready || running);
    const active = s.name === state.screen ? " active" : "";
    return `<button type="button" class="nav-item${active}" data-page="${s.name}" data-help="${esc(t(s.help))}"${
      disabled ? ' aria-disabled="true"' : ""
    }><i data-icon="${s.icon}"></i><span>${esc(label)}</span></button>`;
  });
  if (updateAvailable() && updates.check?.latest) {
    items.push(`<button type="button" class="nav-item extra" data-page="update"><i data-icon="download"></i><span>${esc(
      t("nav.updateTo", { version: updates.check.latest.version }),
    )}</span></button>`);
  } else if (updates.status.state === "done") {
    items.push(`<button type="button" class="nav-item extra" data-page="update"><i data-icon="restart"></i><span>${esc(
      t("nav.restartUpdate"),
    )}</span></button>`);
  }
  const nav = $("nav");
  nav.setAttribute("aria-label", t("nav.main"));
  nav.innerHTML = items.join("");
  nav.querySelectorAll<HTMLButtonElement>(".nav-item").forEach((b) =>
    b.addEventListener("click", () => {
      if (b.getAttribute("aria-disabled") === "true") return;
      const page = b.dataset.page!;
      if (page === "update") return void go("about");
      if (page === "play" && state.screen === "play") {
        document.querySelector<HTMLButtonElement>("#view [data-start]")?.click();
        return;
      }
      void leaveTo(page as ScreenName);
    }),
  );
  drawIcons(nav);
}

// Redraws the frame: title, navigation, key bar and help.
export function drawFrame(): void {
  document.title = t("window.title");
  const entry = SCREENS.find((s) => s.name === state.screen)!;
  $("screen-title").textContent = state.screen === "play" ? t("brand.title") : t(entry.label);
  drawNav();
  drawKeys();
  updateHelp();
}

async function leaveTo(screen: ScreenName): Promise<void> {
  if (screen === state.screen) return;
  if (state.guard && !(await state.guard())) return;
  await go(screen);
}

export function back(): void {
  if (state.screen === "play") return;
  void leaveTo("play");
}

export async function go(screen: ScreenName, options: Record<string, unknown> = {}): Promise<void> {
  const serial = ++state.serial;
  state.switching = true;
  state.screen = screen;
  state.options = options;
  state.handlers = {};
  state.keys = [];
  state.guard = undefined;
  state.help = "";
  forgetViewFocus();
  document.body.dataset.screen = screen === "play" ? "title" : "panel";
  const view = $("view");
  view.innerHTML = "";
  drawFrame();
  view.scrollTop = 0;
  const live = () => serial === state.serial;
  const ctx: ScreenContext = {
    go,
    onStatus: (h) => live() && (state.handlers.status = h),
    onSetup: (h) => live() && (state.handlers.setup = h),
    onLog: (h) => live() && (state.handlers.log = h),
    onNup: (h) => live() && (state.handlers.nup = h),
    title: (s) => {
      if (!live()) return;
      state.titleState = s;
      drawNav();
    },
    keys: (list) => {
      if (!live()) return;
      state.keys = list;
      drawKeys();
    },
    guard: (check) => live() && (state.guard = check),
    help: (text) => {
      if (!live()) return;
      state.help = text;
      updateHelp();
    },
    confirm: (text, yes = t("common.yes"), no = t("common.no")) => confirmDialog(text, yes, no),
    shell: () => live() && drawFrame(),
    redraw: () => go(state.screen, state.options),
    firstRun: state.firstRun,
    options,
    live,
  };
  try {
    await screens.get(screen)!(view, ctx);
  } catch (e) {
    if (!live()) return;
    const text = errorText(e);
    view.innerHTML = `<div class="banner danger" role="alert">${esc(text)}</div>`;
    toast(text, "error");
  }
  if (!live()) return;
  state.switching = false;
  drawIcons(view);
  focusStart();
  updateHelp();
}
