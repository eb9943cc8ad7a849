// Small helpers the screens share.
import { esc } from "../escape";
import { t } from "../i18n";

export interface LauncherConfig {
  repo_dir: string;
  dump_dir: string;
  game_dir: string;
  jobs: number;
  minimize_on_play: boolean;
  skip_update_check: boolean;
  runner: string;
  lang: string;
  game_art: boolean;
  build_pipelines: boolean;
  pipelines_driver: string;
  pipelines_cold_log: number;
  mods_browse: boolean;
  mods_registry: string;
}

export interface GameStatus {
  state: string;
  code: number | null;
  crashed: boolean;
  files?: { name: string; fresh: boolean }[];
  message: string;
  done: number;
  total: number;
}

export interface Overview {
  repo_dir: string;
  repo_ok: boolean;
  game_dir: string;
  exe: string;
  exe_exists: boolean;
  // Why there is no repository (empty when there is one): the one sentence every screen shows.
  repo_problem?: string;
  package?: boolean;
  // The runtime library missing from beside the launcher (empty when it is there).
  runtime_problem?: string;
}

export interface SetupProgress {
  state: string;
  step: string;
  done: number;
  total: number;
  message: string;
}

export interface SetupStep {
  id: string;
  title: string;
  state: string;
  detail: string;
}

export interface SetupTool {
  name: string;
  ok: boolean;
  found: string;
  hint: string;
}

export interface SetupStatus {
  progress: SetupProgress;
  steps: SetupStep[];
  complete: boolean;
  tools: SetupTool[];
  log: string[];
  jobs: number;
  package: boolean;
  cpu_problem: string | null;
  cpu_note: string | null;
  // The step the last set-up was cut off in (its launcher ended mid-step), before this one ran any.
  cut_off?: { id: string; title: string } | null;
}

export interface DumpCandidate {
  kind: string;
  version: string;
  path: string;
  ok: boolean;
  checks: { ok: boolean; label: string }[];
}

export interface DumpValidation {
  path?: string;
  errors: string[];
  candidates: DumpCandidate[];
  chosen: DumpCandidate | null;
  dlc_dir: string | null;
  dlc: string[];
}

// A share done as a whole percentage, capped at 100 (rounded, or floored).
export function percent(done: number, total: number, floor = false): number {
  if (!total) return 0;
  const p = (100 * done) / total;
  return Math.min(100, floor ? Math.floor(p) : Math.round(p));
}

// A progress bar; without a total it is the moving one.
export function bar(done: number, total: number, floor = false): string {
  return total
    ? `<progress class="bar" max="100" value="${percent(done, total, floor)}"></progress>`
    : `<progress class="bar"></progress>`;
}

// The candidate's kind as the player reads it.
export function candidateKind(c: DumpCandidate, t: (key: string, vars?: Record<string, string>) => string): string {
  if (c.kind === "base") return t("common.baseGame");
  if (c.kind === "update") return t("common.update", { version: c.version });
  return t("common.folder");
}

export function banner(kind: "ok" | "warn" | "danger" | "info", text: string): string {
  return `<div class="banner ${kind}" role="${kind === "danger" ? "alert" : "status"}">${esc(text)}</div>`;
}

// curl's failures of a machine that reaches no server: no name resolution (5, 6), no connection
// (7), a time-out (28), no secure connection (35), nothing or a broken answer (52, 56).
const OFFLINE = /curl: \((5|6|7|28|35|52|56)\)/;

// A failed request as a banner: when the machine seems offline, the plain sentence (what still
// works) first and curl's own text behind a detail; any other failure as it came.
export function networkBanner(server: string, text: string, other: string): string {
  if (!OFFLINE.test(text)) return banner("danger", other);
  return `<div class="banner danger net-offline" role="alert">${esc(t("common.netOffline", { server }))}<details class="net-detail"><summary>${esc(
    t("common.netDetails"),
  )}</summary><code>${esc(text)}</code></details></div>`;
}

// A tab row; Q and E (pad L and R) step through it.
export function tabRow(tabs: { id: string; label: string }[], active: string): string {
  return `<div class="tabs" role="tablist">${tabs
    .map(
      (tab) =>
        `<button type="button" role="tab" tabindex="-1" data-tab="${esc(tab.id)}" aria-selected="${tab.id === active}">${esc(
          tab.label,
        )}</button>`,
    )
    .join("")}</div>`;
}
