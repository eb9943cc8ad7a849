// The title screen: whether the game can start, the pipeline pre-build while it
// runs, how the last run ended with its report files, and the run folder,
// mods folder, pre-build and Steam buttons.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import {
  banner,
  bar,
  candidateKind,
  DumpValidation,
  GameStatus,
  LauncherConfig,
  Overview,
  percent,
  SetupStatus,
} from "./common";
import { exitCodeText, gameMessage, setupMessage, stepTitle } from "./messages";

interface SteamStatus {
  available: boolean;
  added: boolean;
}

const LOG_FILE = "Tervalis.log";
const IDLE: GameStatus = { state: "idle", code: null, crashed: false, files: [], message: "", done: 0, total: 0 };

// The problems that keep the game from starting, first one only.
export function playProblems(
  overview: Overview,
  config: LauncherConfig,
  setup: SetupStatus | null,
  validation: DumpValidation | null,
): string[] {
  if (!overview.repo_ok) return [setupMessage(overview.repo_problem ?? "")];
  if (!config.dump_dir.trim()) return [t("play.problemNoDump")];
  if (validation && !validation.chosen)
    return [t("play.problemBadDump", { path: config.dump_dir, errors: validation.errors.map(setupMessage).join(" ") })];
  if (setup && !setup.complete)
    return [t(setup.progress.state === "running" ? "play.problemSetupRunning" : "play.problemSetupUnfinished")];
  if (overview.runtime_problem) return [setupMessage(overview.runtime_problem)];
  return [];
}

function row(label: string, value: string, note = ""): string {
  return `<li><span class="label">${esc(label)}</span><span class="value">${esc(value)}</span>${
    note ? `<span class="muted path">${esc(note)}</span>` : ""
  }</li>`;
}

export const playScreen: Screen = async (view, ctx) => {
  ctx.help(t("play.intro"));
  const [config, overview] = await Promise.all([invoke<LauncherConfig>("get_config"), invoke<Overview>("get_overview")]);
  let setup: SetupStatus | null = null;
  let validation: DumpValidation | null = null;
  if (overview.repo_ok) {
    setup = await invoke<SetupStatus>("setup_status");
    if (config.dump_dir.trim()) {
      validation = await invoke<DumpValidation>("validate_dump", { path: config.dump_dir }).catch((e) => ({
        errors: [errorText(e)],
        candidates: [],
        chosen: null,
        dlc_dir: null,
        dlc: [],
      }));
    }
  }
  let status: GameStatus = { ...IDLE, ...(await invoke<GameStatus>("game_status").catch(() => IDLE)) };
  let steam: SteamStatus = await invoke<SteamStatus>("steam_status").catch(() => ({ available: false, added: false }));
  let steamBusy = false;
  const problems = playProblems(overview, config, setup, validation);
  const ready = problems.length === 0;

  const buildCard = () =>
    `<div class="card build-card" id="build-card"><h3><span class="spinner"></span>${esc(t("play.buildTitle"))}
      <button type="button" class="btn" id="build-skip">${esc(t("play.buildSkip"))}</button></h3>
      <p id="build-message">${esc(gameMessage(status.message))}</p>
      ${bar(status.done, status.total)}<span class="muted" id="build-pct">${status.total ? `${percent(status.done, status.total)}%` : ""}</span>
      <p class="muted">${esc(t("play.buildHint"))}</p></div>`;

  const reportCard = () => {
    const files = (status.files ?? []).filter((f) => status.crashed || f.name === LOG_FILE);
    // "Its reports are below" only when this run wrote one; a failed start writes none.
    const reported = files.some((f) => f.fresh && f.name !== LOG_FILE);
    const heading = !status.crashed ? "play.reportClean" : reported ? "play.reportCrashed" : "play.reportFailed";
    return `<div class="card report-card ${status.crashed ? "crashed" : "clean"}" id="report-card">
      <h3>${status.crashed ? '<i data-icon="alert"></i>' : ""}${esc(t(heading))}</h3>
      <p id="report-message">${esc(gameMessage(status.message))}</p>
      <div class="row report-files">${files
        .map(
          (f) =>
            `<button type="button" class="btn" data-file="${esc(f.name)}">${esc(f.name)}${
              f.fresh && f.name !== LOG_FILE ? esc(` (${t("play.fileNew")})`) : ""
            }</button>`,
        )
        .join("")}</div></div>`;
  };

  const stateChip = (running: boolean) => {
    if (running) {
      const key = status.state === "building" ? "play.building" : "play.running";
      return `<span class="chip warn" id="play-state"><span class="spinner"></span>${esc(t(key))}</span>`;
    }
    if (status.state === "exited") {
      const code = exitCodeText(status.code);
      return status.crashed
        ? `<span class="chip danger" id="play-state">${esc(t("play.crashed", { code }))}</span>`
        : `<span class="chip ok" id="play-state">${esc(t("play.exited", { code }))}</span>`;
    }
    return ready ? `<span class="chip ok" id="play-state">${esc(t("play.ready"))}</span>` : "";
  };

  const installCard = (running: boolean) => {
    const chosen = validation?.chosen ?? null;
    // Setup is the way on from every problem, a missing repository included (it picks the folder).
    const setupButton = problems.length
      ? `<button type="button" class="btn primary" id="to-setup">${esc(t(chosen || !overview.repo_ok ? "play.openSetup" : "play.chooseFiles"))}</button>`
      : "";
    const unfinished = (setup?.steps ?? []).filter((s) => s.state !== "done").map(stepTitle);
    const setupText = setup?.complete
      ? t("common.complete")
      : unfinished.length
        ? t("common.todo", { list: unfinished.join(", ") })
        : t("common.notStarted");
    const dlc = validation?.dlc ?? [];
    const steamButton = steam.available
      ? `<button type="button" class="btn" id="steam" title="${esc(t("play.addToSteamHint"))}"${
          overview.exe_exists && !steamBusy ? "" : " disabled"
        }>${steamBusy ? '<span class="spinner"></span>' : ""}${esc(t(steam.added ? "play.updateSteam" : "play.addToSteam"))}</button>`
      : "";
    return `<div class="card install-card"><h3>${esc(t("play.install"))} ${
      ready || running || status.state === "exited" ? stateChip(running) : ""
    } ${setupButton}</h3>
      <ul class="facts">
        ${row(t("play.gameFiles"), chosen ? candidateKind(chosen, t) : t("common.notSet"), chosen ? chosen.path : "")}
        ${row(
          t("play.dlc"),
          dlc.length ? t(dlc.length === 1 ? "play.dlcFound" : "play.dlcFoundMany", { count: dlc.length }) : t("play.dlcNone"),
          dlc.length ? (validation?.dlc_dir ?? "") : "",
        )}
        ${row(t("play.setup"), setup ? setupText : t("common.notStarted"))}
        ${row(t("play.exe"), t(overview.exe_exists ? "common.built" : "common.notBuiltYet"), overview.exe)}
        ${row(t("play.runFolder"), overview.game_dir)}
      </ul>
      <div class="row">
        ${
          overview.repo_ok
            ? `<button type="button" class="btn" id="open-run" data-help="${esc(t("play.runFolderContents"))}">${esc(t("play.openRunFolder"))}</button>
               <button type="button" class="btn" id="open-mods" data-help="${esc(t("play.modsHint"))}">${esc(t("play.openModsFolder"))}</button>`
            : ""
        }
        ${
          ready && !running
            ? `<button type="button" class="btn" id="build-pipelines" data-help="${esc(t("play.buildPipelinesHint"))}">${esc(t("play.buildPipelines"))}</button>`
            : ""
        }
        ${steamButton}
      </div></div>`;
  };

  const call = (cmd: string, args: Record<string, unknown> = {}) =>
    invoke(cmd, args).then(
      () => undefined,
      (e) => toast(setupMessage(errorText(e)), "error"),
    );

  const draw = () => {
    if (!ctx.live()) return;
    const running = status.state === "running" || status.state === "building";
    ctx.title({ ready, running });
    view.innerHTML = `<section class="title-screen play">
      ${problems.map((p) => banner("danger", p)).join("")}
      <button type="button" class="btn primary" data-start hidden${ready && !running ? "" : " disabled"}>${esc(t("nav.play"))}</button>
      ${status.state === "building" ? buildCard() : ""}
      ${status.state === "exited" ? reportCard() : ""}
      ${installCard(running)}
      <p class="footer-line">${esc(t("play.footer"))}</p></section>`;
    const on = (sel: string, run: () => void) => view.querySelector(sel)?.addEventListener("click", run);
    // A refused start means the screen's facts are old (Tervalis.ini edited, a file gone): show them anew.
    on("[data-start]", () =>
      void invoke("play").catch(async (e) => {
        toast(setupMessage(errorText(e)), "error");
        if (ctx.live()) await ctx.redraw();
      }),
    );
    on("#build-skip", () => void call("skip_pipelines"));
    on("#to-setup", () => void ctx.go("setup"));
    on("#open-run", () => void call("open_game_dir"));
    on("#open-mods", () => void call("open_mods_dir"));
    on("#build-pipelines", () => void call("build_pipelines", { force: false }));
    on("#steam", () => void addToSteam());
    view.querySelectorAll<HTMLButtonElement>("[data-file]").forEach((b) =>
      b.addEventListener("click", () => void call("open_game_file", { name: b.dataset.file })),
    );
  };

  const addToSteam = async () => {
    steamBusy = true;
    draw();
    try {
      const answer = await invoke<unknown>("add_to_steam");
      toast(typeof answer === "string" ? answer : t("play.addToSteam"), "ok");
    } catch (e) {
      toast(errorText(e), "error");
    }
    steam = await invoke<SteamStatus>("steam_status").catch(() => steam);
    steamBusy = false;
    draw();
  };

  ctx.onStatus((payload) => {
    const next = { ...IDLE, ...(payload as GameStatus) };
    const finishedBuild = status.state === "building" && next.state === "idle" && next.message;
    status = next;
    draw();
    if (finishedBuild) toast(gameMessage(next.message), "ok");
  });
  draw();
};
