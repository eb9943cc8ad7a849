// Small helpers the screens share.
import { esc } from "../escape";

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
  message: string;
  done: number;
  total: number;
}

export function banner(kind: "ok" | "warn" | "danger" | "info", text: string): string {
  return `<div class="banner ${kind}" role="${kind === "danger" ? "alert" : "status"}">${esc(text)}</div>`;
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
