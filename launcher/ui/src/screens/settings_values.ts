// How each kind of settings row reads its key's text and writes it back, and
// the picture sizes, shapes and notes of the output rows.
import type { FileId, Row } from "./settings_rows";
import { PRESETS } from "./settings_rows";

export interface Write {
  file: FileId;
  section: string;
  key: string;
  value: string;
}

// Two-part values (the window size) are kept as "width\nheight".
export const SEP = "\n";

const lower = (v: string) => v.trim().toLowerCase();
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));
export const slashes = (v: string) => v.trim().replace(/\\/g, "/");

export function readsOn(text: string, row?: Row): boolean {
  const v = lower(text);
  if (row?.on !== undefined || row?.off !== undefined) return !(v === lower(row.off ?? "0") || v === "0" || v === "false" || v === "no");
  return v === "1" || v === "true" || v === "yes" || v === "on";
}

export type Lookup = (sec: string | undefined, key: string) => string | undefined;

// The form value of a row from the file's text (or the row's default).
export function readRow(row: Row, look: Lookup, language: string): string {
  const text = (key: string, def = row.def ?? "") => look(row.sec, key) ?? def;
  switch (row.type) {
    case "toggle":
      return readsOn(text(row.key!), row) ? "1" : "0";
    case "rate": {
      const [k60, k120] = row.keys!;
      return readsOn(text(k120, "0")) ? "120" : readsOn(text(k60, "0")) ? "60" : "30";
    }
    case "size":
      return text(row.keys![0], row.defs![0]) + SEP + text(row.keys![1], row.defs![1]);
    case "autonum": {
      const v = text(row.key!);
      return lower(v) === "auto" ? "auto" : v;
    }
    case "range": {
      const n = Number(text(row.key!));
      return String(Math.round(clamp(Number.isFinite(n) ? n : 0, 0, row.max!) * 100));
    }
    case "language":
      return language;
    case "preset":
      return "";
    default:
      return text(row.key!);
  }
}

function whole(text: string, lo: number, hi: number, unreadable: number): string {
  const n = Number(text.trim());
  return String(clamp(text.trim() === "" || !Number.isFinite(n) ? unreadable : Math.round(n), lo, hi));
}

function sizeSide(text: string, fallback: number): string {
  const n = Math.round(Number(text.trim()));
  return String(clamp(!Number.isFinite(n) || n === 0 || text.trim() === "" ? fallback : n, 320, 16384));
}

// The key texts a row writes for its form value.
export function rowWrites(row: Row, value: string, file: FileId): Write[] {
  const one = (key: string, v: string): Write => ({ file, section: row.sec ?? "", key, value: v });
  switch (row.type) {
    case "toggle":
      return [one(row.key!, value === "1" ? (row.on ?? "1") : (row.off ?? "0"))];
    case "rate":
      return [one(row.keys![0], value === "60" ? "1" : "0"), one(row.keys![1], value === "120" ? "1" : "0"), one("fps240", "0")];
    case "size": {
      const [w, h] = value.split(SEP);
      return [one(row.keys![0], sizeSide(w ?? "", 1280)), one(row.keys![1], sizeSide(h ?? "", 720))];
    }
    case "autonum":
      return [one(row.key!, lower(value) === "auto" ? "auto" : whole(value, row.min!, row.max!, row.numDefault!))];
    case "range":
      return [one(row.key!, (Number(value) / 100).toFixed(2))];
    case "number":
      return [one(row.key!, whole(value, row.min!, row.max!, 0))];
    case "path":
      return [one(row.key!, slashes(value))];
    case "text":
      return [one(row.key!, value.trim())];
    case "language":
    case "preset":
      return [];
    default:
      return [one(row.key!, value)];
  }
}

export interface Size {
  w: number;
  h: number;
}

const NAMED: Record<string, Size> = {
  console: { w: 2560, h: 1440 },
  "720p": { w: 1280, h: 720 },
  "1080p": { w: 1920, h: 1080 },
  "1440p": { w: 2560, h: 1440 },
  "2160p": { w: 3840, h: 2160 },
  "4k": { w: 3840, h: 2160 },
};

export function outputSize(value: string): Size | null {
  const v = lower(value);
  if (NAMED[v]) return NAMED[v];
  const m = /^(\d+)\s*x\s*(\d+)$/.exec(v);
  return m ? { w: Number(m[1]), h: Number(m[2]) } : null;
}

export const isWide = (s: Size) => s.w * 9 > s.h * 16 * 1.01;

export function shapeOf(s: Size): string {
  const r = s.w / s.h;
  if (r > 1.76 && r < 1.8) return "16:9";
  if (r > 1.58 && r < 1.62) return "16:10";
  if (r >= 2.2 && r < 2.5) return "21:9";
  if (r >= 3.4 && r < 3.7) return "32:9";
  return `${r.toFixed(2)}:1`;
}

export const sizeText = (s: Size) => `${s.w} x ${s.h}`;

// The size the game draws a picture larger than 3840 x 2160 at.
export function drawnAt(s: Size): Size | null {
  if (s.w <= 3840 && s.h <= 2160) return null;
  const k = Math.min(3840 / s.w, 2160 / s.h);
  const even = (n: number) => Math.round(n / 2) * 2;
  return { w: even(s.w * k), h: even(s.h * k) };
}

// The monitor in device pixels, each side made even.
export function monitorSize(width: number, height: number, ratio: number): Size {
  const even = (n: number) => {
    const r = Math.round(n * ratio);
    return r - (r % 2);
  };
  return { w: even(width), h: even(height) };
}

export interface Note {
  kind: "info" | "warn";
  key: string;
  vars?: Record<string, string>;
  drawn?: string;
}

export function outputNote(output: string, ultrawideOn: boolean, monitor: Size): Note | null {
  if (lower(output) === "window") return { kind: "info", key: "settings.note.window" };
  const size = outputSize(output);
  if (size && isWide(size)) {
    if (!ultrawideOn) return { kind: "warn", key: "settings.note.wideOff", vars: { shape: shapeOf(size) } };
    const at = drawnAt(size);
    return { kind: "info", key: "settings.note.wideOn", vars: { shape: shapeOf(size) }, drawn: at ? sizeText(at) : undefined };
  }
  if (size && isWide(monitor))
    return { kind: "warn", key: "settings.note.monitorWide", vars: { size: sizeText(monitor), shape: shapeOf(monitor) } };
  return null;
}

export function ultrawideNote(output: string, ultrawideOn: boolean): Note | null {
  const size = outputSize(output);
  return !ultrawideOn && size && isWide(size) ? { kind: "warn", key: "settings.note.wideOff", vars: { shape: shapeOf(size) } } : null;
}

// The preset whose seven values all match the form, or "" (custom).
export function matchingPreset(value: (id: string) => string): string {
  const aoOn = (v: string) => !["0", "false", "off", "no"].includes(lower(v));
  for (const [name, p] of Object.entries(PRESETS)) {
    const same = Object.entries(p).every(([id, want]) => {
      const have = value(id);
      if (id === "render_ratio" || id === "shadow_size") return Number(have) === Number(want);
      if (id === "ambient_occlusion") return aoOn(have) === aoOn(want);
      return lower(have) === lower(want);
    });
    if (same) return name;
  }
  return "";
}
