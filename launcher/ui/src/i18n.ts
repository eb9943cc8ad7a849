// The string tables and the language switch. A key missing from the chosen
// language falls back to English, then to the key itself, so a half-done
// translation never leaves a blank.
import { invoke } from "./ipc";
import { en } from "./strings/en";
import { zh } from "./strings/zh";

export interface Language {
  code: string;
  name: string;
}

const builtIn: Record<string, Record<string, string>> = { en, zh };
let languages: Language[] = [
  { code: "en", name: "English" },
  { code: "zh", name: "中文" },
];
let table: Record<string, string> = en;
let current = "en";

export type Vars = Record<string, string | number>;

export function t(key: string, vars?: Vars): string {
  const text = table[key] ?? en[key] ?? key;
  if (!vars) return text;
  // A placeholder without a value stays visible in braces.
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole));
}

export function languageList(): Language[] {
  return languages.slice();
}

export function currentLanguage(): string {
  return current;
}

interface LocaleEntry {
  code?: unknown;
  name?: unknown;
}

// Adds the languages of the locale files; a failure keeps the built-in two.
export async function loadLanguageList(): Promise<void> {
  let found: LocaleEntry[];
  try {
    found = await invoke<LocaleEntry[]>("list_locales");
  } catch {
    return;
  }
  if (!Array.isArray(found)) return;
  for (const entry of found) {
    if (!entry || typeof entry.code !== "string" || !entry.code) continue;
    if (entry.code in builtIn || languages.some((l) => l.code === entry.code)) continue;
    languages.push({ code: entry.code, name: typeof entry.name === "string" && entry.name ? entry.name : entry.code });
  }
}

export async function setLanguage(code: string): Promise<void> {
  if (!languages.some((l) => l.code === code)) code = "en";
  let next: Record<string, string>;
  if (code in builtIn) {
    next = builtIn[code];
  } else {
    next = {};
    try {
      const locale = await invoke<{ strings?: Record<string, unknown> }>("read_locale", { code });
      for (const [k, v] of Object.entries(locale?.strings ?? {})) if (typeof v === "string") next[k] = v;
    } catch {
      // Silent: every text then shows in English.
    }
  }
  table = next;
  current = code;
  const root = document.documentElement;
  root.lang = code === "zh" ? "zh-CN" : code;
  root.classList.toggle("cjk", /^(zh|ja|ko)/i.test(code));
}

export async function startStrings(code: string): Promise<void> {
  await loadLanguageList();
  await setLanguage(code || "en");
}
