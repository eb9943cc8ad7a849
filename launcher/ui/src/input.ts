// Keyboard and game-pad control, the remembered focus, the focus cursor and
// the help line. Everything moves by "groups": a control's field, else its
// row, else the control itself, so Up and Down skip over the parts of a row.
import { answerDialog, dialogOpen } from "./ui";

export interface KeyTab {
  kbd?: string;
  pad?: string;
  label: string;
  run?: () => void;
  disabled?: boolean;
  note?: string;
}

export interface InputHooks {
  back: () => void;
  keyTabs: () => KeyTab[];
  screenHelp: () => string;
  onTitle: () => boolean;
  // True while a screen is being switched: the switch places the focus itself.
  switching: () => boolean;
}

let hooks: InputHooks;

const REPEAT_FIRST_MS = 380;
const REPEAT_NEXT_MS = 120;
const STICK_DEAD = 0.6;

const $ = (id: string) => document.getElementById(id)!;

function setInput(kind: "kbd" | "pad"): void {
  if (document.body.dataset.input !== kind) document.body.dataset.input = kind;
}

// ---- controls, regions and groups -------------------------------------

const CONTROL = "button, input, select, textarea, [data-focus]";

function visible(el: HTMLElement): boolean {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
}

// A control that only waits (Play while the game runs) is marked aria-disabled rather than
// disabled: it cannot be pressed and is passed over, but it keeps the focus it holds, so the
// redraw that disables it does not move the player somewhere else.
function waiting(el: HTMLElement): boolean {
  return el.getAttribute("aria-disabled") === "true";
}

function takesPart(el: HTMLElement, waitingToo = false): boolean {
  if ((el as HTMLButtonElement).disabled) return false;
  if (!waitingToo && waiting(el)) return false;
  if (el.getAttribute("tabindex") === "-1") return false;
  return visible(el);
}

export function controls(region: Element, waitingToo = false): HTMLElement[] {
  return [...region.querySelectorAll<HTMLElement>(CONTROL)].filter((el) => takesPart(el, waitingToo));
}

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (!(el instanceof HTMLInputElement)) return false;
  return ["text", "number", "search", "password", "url", "email", "tel", ""].includes(el.type);
}

function focused(): HTMLElement | null {
  const el = document.activeElement as HTMLElement | null;
  return el && el !== document.body && el !== document.documentElement ? el : null;
}

function regionOf(el: Element | null): HTMLElement {
  if (dialogOpen()) return $("dialog");
  if (el && $("nav").contains(el)) return $("nav");
  if (el && $("view").contains(el)) return $("view");
  return hooks.onTitle() ? $("nav") : $("view");
}

function groupOf(el: HTMLElement, region: Element): Element {
  for (const sel of [".field", ".row"]) {
    const g = el.closest(sel);
    if (g && region.contains(g) && g !== region) return g;
  }
  return el;
}

function groups(region: Element): { group: Element; members: HTMLElement[] }[] {
  const out: { group: Element; members: HTMLElement[] }[] = [];
  for (const c of controls(region)) {
    const g = groupOf(c, region);
    const last = out[out.length - 1];
    if (last && last.group === g) last.members.push(c);
    else out.push({ group: g, members: [c] });
  }
  return out;
}

// ---- remembered focus ---------------------------------------------------

type Marker = [string, string] | null;
const remembered = new Map<string, Marker>();

function markerOf(el: HTMLElement): Marker {
  if (el.dataset.field) return ["field", `${el.dataset.field}|${el.dataset.part ?? ""}`];
  if (el.id) return ["id", el.id];
  for (const name of ["page", "file", "browse"]) {
    const v = el.dataset[name];
    if (v !== undefined) return [name, v];
  }
  return null;
}

function findMarker(region: Element, marker: Marker): HTMLElement | null {
  if (!marker) return null;
  const [kind, value] = marker;
  return (
    controls(region, true).find((c) => {
      if (kind === "field") return `${c.dataset.field}|${c.dataset.part ?? ""}` === value;
      if (kind === "id") return c.id === value;
      return c.dataset[kind] === value;
    }) ?? null
  );
}

export function forgetViewFocus(): void {
  remembered.delete("view");
}

function rememberedIn(region: HTMLElement): HTMLElement | null {
  return findMarker(region, remembered.get(region.id) ?? null);
}

function focusEl(el: HTMLElement | null | undefined): boolean {
  if (!el) return false;
  el.focus({ preventScroll: false });
  el.scrollIntoView({ block: "nearest" });
  return document.activeElement === el;
}

function enterRegion(region: HTMLElement): boolean {
  const nav = region.id === "nav";
  return (
    focusEl(rememberedIn(region)) ||
    (nav && focusEl(region.querySelector<HTMLElement>('.nav-item.active:not(:disabled):not([aria-disabled="true"])'))) ||
    focusEl(controls(region)[0])
  );
}

export function restoreFocus(): void {
  if (dialogOpen()) {
    focusEl(controls($("dialog"))[0]);
    return;
  }
  const order = hooks.onTitle() ? [$("nav"), $("view")] : [$("view"), $("nav")];
  for (const region of order) if (enterRegion(region)) return;
}

export function focusStart(): void {
  if (hooks.onTitle()) enterRegion($("nav")) || enterRegion($("view"));
  else enterRegion($("view")) || enterRegion($("nav"));
}

// ---- moving and changing ----------------------------------------------

export function moveGroup(dir: 1 | -1): void {
  const el = focused();
  if (!el) return restoreFocus();
  const region = regionOf(el);
  const list = groups(region);
  const g = groupOf(el, region);
  const at = list.findIndex((x) => x.group === g);
  // From a waiting control, which no group holds: the nearest group on that side.
  const after = (x: { members: HTMLElement[] }) => !!(el.compareDocumentPosition(x.members[0]) & Node.DOCUMENT_POSITION_FOLLOWING);
  const before = list.filter((x) => !after(x));
  const next = at >= 0 ? list[at + dir] : dir > 0 ? list.find(after) : before[before.length - 1];
  if (next) focusEl(next.members[0]);
}

// Changes the control by one step; false when it cannot change.
function step(el: HTMLElement, dir: 1 | -1): boolean {
  if (el instanceof HTMLSelectElement) {
    const n = el.options.length;
    if (n < 2) return false;
    el.selectedIndex = (el.selectedIndex + dir + n) % n;
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return true;
  }
  if (el instanceof HTMLInputElement && el.type === "checkbox") {
    el.click();
    return true;
  }
  if (el instanceof HTMLInputElement && el.type === "range") {
    const min = el.min === "" ? 0 : Number(el.min);
    const max = el.max === "" ? 100 : Number(el.max);
    const value = Math.min(max, Math.max(min, Number(el.value) + 5 * dir));
    if (value === Number(el.value)) return false;
    el.value = String(value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  }
  return false;
}

function moveWithin(el: HTMLElement, dir: 1 | -1): void {
  const region = regionOf(el);
  const onTitle = hooks.onTitle() && !dialogOpen();
  if (onTitle && region.id === "nav" && dir === 1) {
    enterRegion($("view"));
    return;
  }
  const g = groupOf(el, region);
  const members = controls(region).filter((c) => groupOf(c, region) === g);
  const next = members[members.indexOf(el) + dir];
  if (next) focusEl(next);
  else if (onTitle && region.id === "view" && dir === -1) enterRegion($("nav"));
}

function sideways(dir: 1 | -1, alwaysMoveInText: boolean): void {
  const el = focused();
  if (!el) return restoreFocus();
  if (isTextField(el) && !alwaysMoveInText) return;
  if (!isTextField(el) && step(el, dir)) return;
  moveWithin(el, dir);
}

function activate(clickButtons: boolean): void {
  const el = focused();
  if (!el) return restoreFocus();
  if (el instanceof HTMLSelectElement || (el instanceof HTMLInputElement && el.type === "checkbox")) step(el, 1);
  else if (clickButtons || !(el instanceof HTMLButtonElement)) el.click();
}

function tabRow(dir: 1 | -1): void {
  const tabs = [...$("view").querySelectorAll<HTMLElement>('.tabs [role="tab"]')].filter(
    (b) => !(b as HTMLButtonElement).disabled,
  );
  if (!tabs.length) return;
  const at = tabs.findIndex((b) => b.getAttribute("aria-selected") === "true");
  tabs[(at + dir + tabs.length) % tabs.length].click();
}

function back(): void {
  if (!answerDialog(false)) hooks.back();
}

function runKeyTab(match: (k: KeyTab) => boolean): boolean {
  const tab = hooks.keyTabs().find((k) => !k.disabled && k.run && match(k));
  if (!tab) return false;
  tab.run!();
  return true;
}

// ---- keyboard -----------------------------------------------------------

function onKey(e: KeyboardEvent): void {
  if (e.altKey || e.metaKey) return;
  setInput("kbd");
  const el = focused();
  const inText = isTextField(el);
  const handled = () => {
    e.preventDefault();
    e.stopPropagation();
  };
  switch (e.key) {
    case "ArrowUp":
    case "ArrowDown":
      handled();
      return moveGroup(e.key === "ArrowDown" ? 1 : -1);
    case "ArrowLeft":
    case "ArrowRight":
      if (inText) return;
      handled();
      return sideways(e.key === "ArrowRight" ? 1 : -1, false);
    case "Enter":
      if (inText || el instanceof HTMLButtonElement) return;
      handled();
      return activate(false);
    case "Escape":
      handled();
      return back();
    case "Backspace":
      if (inText) return;
      handled();
      return back();
  }
  if (inText || e.ctrlKey || e.key.length !== 1) return;
  const letter = e.key.toLowerCase();
  if ((letter === "q" || letter === "e") && !dialogOpen()) {
    handled();
    return tabRow(letter === "e" ? 1 : -1);
  }
  if (runKeyTab((k) => (k.kbd ?? "").toLowerCase() === letter)) return handled();
  if (el instanceof HTMLSelectElement && e.key !== " ") e.preventDefault();
}

// ---- game pad -------------------------------------------------------------

type PadKey = "A" | "B" | "X" | "Y" | "L" | "R" | "+" | "up" | "down" | "left" | "right";
const BUTTONS: [number, PadKey][] = [
  [0, "A"], [1, "B"], [2, "X"], [3, "Y"], [4, "L"], [5, "R"], [9, "+"],
  [12, "up"], [13, "down"], [14, "left"], [15, "right"],
];
const DIRECTIONS = new Set<PadKey>(["up", "down", "left", "right"]);

const held = new Map<PadKey, number>(); // key -> time of its next repeat
let padLoop = 0;

function readPads(): Set<PadKey> | null {
  const pads = [...(navigator.getGamepads?.() ?? [])].filter((p): p is Gamepad => !!p);
  if (!pads.length) return null;
  const down = new Set<PadKey>();
  for (const pad of pads) {
    for (const [i, key] of BUTTONS) if (pad.buttons[i]?.pressed) down.add(key);
    const [x = 0, y = 0] = pad.axes;
    if (x < -STICK_DEAD) down.add("left");
    if (x > STICK_DEAD) down.add("right");
    if (y < -STICK_DEAD) down.add("up");
    if (y > STICK_DEAD) down.add("down");
  }
  return down;
}

function padAction(key: PadKey): void {
  setInput("pad");
  switch (key) {
    case "up": return moveGroup(-1);
    case "down": return moveGroup(1);
    case "left": return sideways(-1, true);
    case "right": return sideways(1, true);
    case "A": return activate(true);
    case "B": return back();
    case "L":
    case "R":
      if (!dialogOpen()) tabRow(key === "R" ? 1 : -1);
      return;
    default:
      if (!dialogOpen()) runKeyTab((k) => (k.pad ?? "").toUpperCase() === key);
  }
}

function padFrame(now: number): void {
  padLoop = 0;
  const down = readPads();
  if (!down) {
    held.clear();
    return; // no pad: stop until one connects
  }
  if (!document.hasFocus()) {
    held.clear();
  } else {
    for (const key of [...held.keys()]) if (!down.has(key)) held.delete(key);
    for (const key of down) {
      const due = held.get(key);
      if (due === undefined) {
        held.set(key, DIRECTIONS.has(key) ? now + REPEAT_FIRST_MS : Infinity);
        padAction(key);
      } else if (now >= due) {
        held.set(key, now + REPEAT_NEXT_MS);
        padAction(key);
      }
    }
  }
  padLoop = requestAnimationFrame(padFrame);
}

export function startPads(): void {
  if (!padLoop) padLoop = requestAnimationFrame(padFrame);
}

// ---- cursor and help ------------------------------------------------------

let cursorAt = "";

function scrolledOut(target: Element): boolean {
  const r = target.getBoundingClientRect();
  const middleTop = r.top;
  const middleBottom = Math.min(r.bottom, r.top + 44);
  for (let p = target.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (!/(auto|scroll)/.test(s.overflowY + s.overflowX)) continue;
    const c = p.getBoundingClientRect();
    if (middleBottom <= c.top || middleTop >= c.bottom) return true;
  }
  return false;
}

function placeCursor(): void {
  const cursor = $("cursor");
  const el = focused();
  let at = "hidden";
  if (el && document.hasFocus()) {
    const target = el.closest(".field") ?? el;
    if (!scrolledOut(target)) {
      const r = target.getBoundingClientRect();
      const inNav = $("nav").contains(el);
      const x = inNav ? r.left + 8 : r.left - 30;
      const y = r.top - (inNav ? 16 : 20);
      const maxX = window.innerWidth - cursor.offsetWidth - 2;
      const maxY = window.innerHeight - cursor.offsetHeight - 2;
      at = `${Math.round(Math.min(maxX, Math.max(2, x)))},${Math.round(Math.min(maxY, Math.max(2, y)))}`;
    }
  }
  if (at !== cursorAt) {
    cursorAt = at;
    if (at === "hidden") {
      cursor.hidden = true;
    } else {
      const [x, y] = at.split(",");
      cursor.style.transform = `translate(${x}px, ${y}px)`;
      cursor.hidden = false;
    }
  }
  requestAnimationFrame(placeCursor);
}

export function updateHelp(): void {
  const el = focused();
  const owner = el?.closest<HTMLElement>("[data-help]");
  const text = owner?.dataset.help || hooks.screenHelp();
  const help = $("help");
  if (help.textContent !== text) help.textContent = text;
}

// ---- installation ---------------------------------------------------------

export function installInput(h: InputHooks): void {
  hooks = h;
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("mousemove", () => setInput("kbd"), { passive: true });
  window.addEventListener("gamepadconnected", startPads);
  document.addEventListener("focusin", (e) => {
    const el = e.target as HTMLElement;
    for (const region of [$("nav"), $("view")]) {
      if (region.contains(el)) {
        const m = markerOf(el);
        if (m) remembered.set(region.id, m);
      }
    }
    updateHelp();
  });
  document.addEventListener("focusout", () => queueMicrotask(updateHelp));
  // Only a moving pointer focuses: a redraw under a resting pointer must not
  // pull the focus away from the screen.
  $("nav").addEventListener("mousemove", (e) => {
    const item = (e.target as HTMLElement).closest<HTMLElement>(".nav-item");
    if (item && !(item as HTMLButtonElement).disabled && document.activeElement !== item) item.focus();
  });
  // When a redraw takes the focused control away, the focus comes back.
  const watch = new MutationObserver(() => {
    if (!focused() && !hooks.switching()) restoreFocus();
  });
  for (const id of ["nav", "view"]) watch.observe($(id), { childList: true, subtree: true });
  startPads();
  requestAnimationFrame(placeCursor);
}
