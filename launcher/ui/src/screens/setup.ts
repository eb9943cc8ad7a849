// The set-up screen: the player's dump (a folder or a ".nup" package) and its
// check, the build tools, the set-up steps with Set up / Pause, and the log.
import { invoke } from "../ipc";
import { esc, errorText } from "../escape";
import { t } from "../i18n";
import type { Screen } from "../shell";
import { toast } from "../ui";
import {
  banner,
  bar,
  candidateKind,
  DumpCandidate,
  DumpValidation,
  LauncherConfig,
  Overview,
  percent,
  SetupProgress,
  SetupStatus,
  SetupStep,
} from "./common";
import { setupMessage, stepTitle, toolHint, toolName } from "./messages";

export const LOG_KEEP = 600;
// How long the keys rest before a typed dump path is checked.
const TYPING_PAUSE_MS = 400;
// The box keeps following the end when it was scrolled to within this of it.
const FOLLOW_PX = 8;

interface NupProgress {
  done: number;
  total: number;
  file: string;
}

export function nupLine(p: NupProgress): { text: string; pct: number } {
  if (!p.total) return { text: t("setup.readingNup"), pct: 0 };
  const pct = percent(p.done, p.total, true);
  return { text: p.file ? t("setup.unpackingNupFile", { pct, file: p.file }) : t("setup.unpackingNup", { pct }), pct };
}

function checkLabel(label: string): string {
  if (label === "exefs/main is decrypted") return t("setup.check.decrypted");
  const romfs = /^romfs\/ is complete \((\d+) of (\d+) files\)$/.exec(label);
  if (romfs) return t("setup.check.romfsComplete", { files: romfs[1], expected: romfs[2] });
  const m = /^supported version \((.*)\)$/.exec(label);
  return m ? t("setup.check.version", { version: m[1] }) : label;
}

function stepDetail(detail: string): string {
  const m = /^new hook sites from (.*): Set up lifts the game with them$/.exec(detail);
  return m ? t("setup.stepDetail.modSites", { mods: m[1] }) : detail;
}

const mark = (state: "done" | "running" | "todo" | "bad") =>
  `<span class="mark ${state}">${state === "running" ? '<span class="spinner"></span>' : state === "done" ? "✓" : state === "bad" ? "✗" : "○"}</span>`;

function candidateHtml(c: DumpCandidate, chosen: DumpCandidate | null): string {
  const isChosen = !!chosen && chosen.path === c.path && chosen.kind === c.kind;
  const chip = isChosen
    ? `<span class="chip ok">${esc(t("setup.willBeUsed"))}</span>`
    : c.ok
      ? `<span class="chip">${esc(t("setup.valid"))}</span>`
      : chosen
        ? `<span class="chip">${esc(t("setup.notNeeded"))}</span>`
        : `<span class="chip danger">${esc(t("setup.notUsable"))}</span>`;
  const checks =
    !c.ok && chosen
      ? ""
      : `<ul class="checks">${c.checks
          .map((k) => `<li>${mark(k.ok ? "done" : "bad")}${esc(checkLabel(k.label))}</li>`)
          .join("")}</ul>`;
  return `<div class="candidate" data-kind="${esc(c.kind)}"><div class="row"><b>${esc(candidateKind(c, t))}</b>${chip}</div>
    <div class="muted path">${esc(c.path)}</div>${checks}</div>`;
}

export const setupScreen: Screen = async (view, ctx) => {
  ctx.help(t("setup.intro"));
  const [config, overview] = await Promise.all([invoke<LauncherConfig>("get_config"), invoke<Overview>("get_overview")]);
  const title = `<h2 id="setup-title">${esc(t(ctx.firstRun ? "setup.titleFirstRun" : "setup.title"))}</h2>`;
  if (!ctx.live()) return;
  if (!overview.repo_ok) {
    // The way on: the folder that has the game's set-up (the same setting as Settings, Launcher);
    // a release package extracted in part has none to choose, its sentence says what to do.
    const chooseRepo = overview.package
      ? ""
      : `<div class="row"><button type="button" class="btn primary" id="choose-repo">${esc(t("setup.chooseRepo"))}</button></div>`;
    view.innerHTML = `<section class="panel setup">${title}${banner("danger", setupMessage(overview.repo_problem ?? ""))}
      ${chooseRepo}</section>`;
    view.querySelector("#choose-repo")?.addEventListener("click", async () => {
      try {
        const picked = await invoke<string | null>("pick_folder", { title: t("setup.chooseRepo"), start: config.repo_dir || null });
        if (!picked) return;
        await invoke("save_config", { config: { ...config, repo_dir: picked } });
        await ctx.redraw();
      } catch (e) {
        toast(errorText(e), "error");
      }
    });
    return;
  }
  let saved = config.dump_dir;
  let shown = config.dump_dir;
  let validation: DumpValidation | null = null;
  let status = await invoke<SetupStatus>("setup_status");
  // A release package has no build tools to check.
  const intro = () => (status.package ? "setup.introPackage" : "setup.intro");
  ctx.help(t(intro()));
  let lines = status.log.slice(-LOG_KEEP);
  let importing: { text: string; pct: number } | null = null;
  let typingTimer = 0;
  let lastCheck = 0;

  // Checks a folder; false when a newer check was asked meanwhile (answers may come back out
  // of order, and an older one may have seen the folder before it changed): that one counts.
  const validate = async (folder: string): Promise<boolean> => {
    const mine = ++lastCheck;
    const wanted = folder.trim();
    const answer = !wanted
      ? null
      : await invoke<DumpValidation>("validate_dump", { path: wanted }).catch((e) => ({
          errors: [errorText(e)],
          candidates: [],
          chosen: null,
          dlc_dir: null,
          dlc: [],
        }));
    if (mine !== lastCheck) return false;
    shown = wanted;
    validation = answer;
    return true;
  };
  if (shown.trim()) await validate(shown);

  const refresh = async () => {
    try {
      status = await invoke<SetupStatus>("setup_status");
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const running = () => status.progress.state === "running";
  const showSteps = () => !!validation?.chosen && shown === saved;

  const stepsCard = () => {
    const p = status.progress;
    const anyDone = status.steps.some((s) => s.state === "done");
    let below = "";
    if (p.state === "running") {
      below = `<p id="setup-message">${esc(setupMessage(p.message))}</p>${bar(p.done, p.total)}
        <p class="muted">${p.total ? esc(t("setup.progressDone", { done: p.done, total: p.total })) : ""}${esc(t("setup.pauseHint"))}</p>`;
    } else if (p.state === "error") {
      below = `<div class="banner danger pre" role="alert" id="setup-error">${esc(setupMessage(p.message))}</div>`;
    } else if (p.state === "cancelled" || p.state === "done") {
      below = `<p id="setup-message">${esc(setupMessage(p.message))}</p>`;
    } else if (!status.complete) {
      below = `<p class="muted">${esc(t(status.package ? "setup.firstRunHintPackage" : "setup.firstRunHint", { jobs: status.jobs }))}</p>`;
    }
    if (status.cut_off && p.state !== "running")
      below = `<div class="banner warn" role="status" id="setup-cut-off">${esc(t("setup.cutOff", { step: stepTitle(status.cut_off) }))}</div>${below}`;
    const runLabel = status.complete ? "setup.checkAgain" : anyDone ? "setup.continueSetup" : "setup.setUp";
    const buttons = p.state === "running"
      ? `<button type="button" class="btn" id="setup-pause">${esc(t("setup.pause"))}</button>`
      : `<button type="button" class="btn primary" id="setup-run"${status.cpu_problem ? " disabled" : ""}>${esc(t(runLabel))}</button>`;
    return `<div class="card steps-card" id="steps-card"><h3>${esc(t("setup.setUp"))}</h3>
      <ul class="steps">${status.steps
        .map(
          (s) => `<li data-step="${esc(s.id)}" data-state="${esc(s.state)}">${mark(
            s.state === "done" ? "done" : s.state === "running" ? "running" : "todo",
          )}<span class="step-title">${esc(stepTitle(s))}</span>${
            s.detail ? `<span class="muted">${esc(stepDetail(s.detail))}</span>` : ""
          }</li>`,
        )
        .join("")}</ul>${below}
      <div class="row">${buttons}${
        status.complete && p.state !== "running" ? `<button type="button" class="btn" id="go-play">${esc(t("setup.goToPlay"))}</button>` : ""
      }<button type="button" class="btn" id="open-log">${esc(t("setup.openFullLog"))}</button></div></div>`;
  };

  const toolsCard = () => {
    const missing = status.tools.filter((x) => !x.ok).length;
    const summary =
      missing === 0 ? t("setup.toolsAllFound") : missing === 1 ? t("setup.toolsMissingOne") : t("setup.toolsMissingMany", { count: missing });
    return `<div class="card tools-card" id="tools-card"><h3>${esc(t("setup.toolsTitle"))}</h3>
      <p>${esc(t("setup.toolsIntro"))} ${esc(summary)}</p><ul class="tools">${status.tools
        .map(
          (x) => `<li data-tool="${esc(x.name)}" data-ok="${x.ok}">${mark(x.ok ? "done" : "bad")}<b>${esc(toolName(x.name))}</b>
          <span class="muted">${esc(x.ok || x.found ? x.found : toolHint(x.hint))}</span>${
            !x.ok && x.found ? `<span class="muted">${esc(toolHint(x.hint))}</span>` : ""
          }</li>`,
        )
        .join("")}</ul></div>`;
  };

  const dumpCard = () => {
    const v = validation;
    const usable = !!v?.chosen && !running();
    return `<div class="card dump-card"><h3>${esc(t("setup.yourDump"))}</h3>
      <div class="field row" data-help="${esc(t("setup.dumpHint"))}">
        <input type="text" id="dump-path" data-field="dump_dir" placeholder="${esc(t("setup.pathPlaceholder"))}" value="${esc(shown)}">
        <button type="button" class="btn" id="dump-browse"${importing ? " disabled" : ""}>${esc(t("common.browse"))}</button>
        <button type="button" class="btn" id="dump-nup"${importing ? " disabled" : ""}>${esc(t("setup.nup"))}</button>
      </div>
      ${
        importing
          ? `<div class="nup-progress"><span id="nup-line">${esc(importing.text)}</span><progress class="bar" id="nup-bar" max="100" value="${importing.pct}"></progress></div>`
          : ""
      }
      <p class="muted">${esc(t("setup.nupHint"))} ${esc(t("setup.dumpHint"))}</p>
      ${status.package ? `<p class="muted">${esc(t("setup.packageComplete"))}</p>` : ""}
      ${v && v.errors.length ? `<div class="banner danger" role="alert" id="dump-errors">${v.errors.map((e) => `<div>${esc(setupMessage(e))}</div>`).join("")}</div>` : ""}
      <div class="candidates">${(v?.candidates ?? []).map((c) => candidateHtml(c, v!.chosen)).join("")}</div>
      ${v && v.dlc.length ? banner("info", t("setup.dlcFound", { list: v.dlc.join(", ") })) : ""}
      <div class="row"><button type="button" class="btn${shown !== saved ? " primary" : ""}" id="use-files"${usable ? "" : " disabled"}>${esc(
        t("setup.useFiles"),
      )}</button></div></div>`;
  };

  const cpuBanner = () =>
    status.cpu_problem
      ? banner("danger", `${t("setup.cpuProblem")} ${status.cpu_problem}`)
      : status.cpu_note
        ? banner("info", `${t("setup.cpuCompat")} ${status.cpu_note}`)
        : "";

  const logBox = () => view.querySelector<HTMLPreElement>("#setup-log");
  const fillLog = (follow: boolean) => {
    const box = logBox();
    if (!box) return;
    box.textContent = lines.length ? `${lines.join("\n")}\n` : "";
    if (follow) box.scrollTop = box.scrollHeight;
  };

  const wireSteps = () => {
    const on = (sel: string, run: () => unknown) => view.querySelector(sel)?.addEventListener("click", () => void run());
    on("#setup-pause", () => invoke("cancel_setup").catch((e) => toast(errorText(e), "error")));
    on("#setup-run", async () => {
      try {
        await invoke("start_setup");
      } catch (e) {
        toast(errorText(e), "error");
      }
      await refresh();
      // Only the card changes: a whole redraw would take the focus to the path field at the top.
      drawSteps();
    });
    on("#go-play", () => ctx.go("play"));
    on("#open-log", () => invoke("open_setup_log").catch((e) => toast(errorText(e), "error")));
  };

  // The card's result stays in sight: the focus moves from a control the redraw took away
  // to the card's own button (not to the first field at the top), and the message is shown.
  const drawSteps = () => {
    const card = view.querySelector("#steps-card");
    if (!card) return draw();
    const focusWasHere = card.contains(document.activeElement) || document.activeElement === document.body;
    card.outerHTML = stepsCard();
    wireSteps();
    const fresh = view.querySelector<HTMLElement>("#steps-card");
    if (!fresh) return;
    if (focusWasHere) fresh.querySelector<HTMLButtonElement>("#setup-run:not(:disabled), #setup-pause, #go-play, #open-log")?.focus({ preventScroll: true });
    fresh.querySelector("#setup-error, #setup-message")?.scrollIntoView({ block: "nearest" });
  };

  const draw = () => {
    if (!ctx.live()) return;
    view.innerHTML = `<section class="panel setup">${title}<p class="intro">${esc(t(intro()))}</p>
      ${dumpCard()}${cpuBanner()}${status.package ? "" : toolsCard()}${showSteps() ? stepsCard() : ""}
      <div class="card"><h3>${esc(t("setup.log"))}</h3><pre class="log" id="setup-log"></pre></div></section>`;
    fillLog(true);
    const path = view.querySelector<HTMLInputElement>("#dump-path")!;
    // Leaving the field checks only a changed path; Enter and a typing pause always check
    // again, since the folder may have changed since the last answer.
    const changed = async (recheck = false) => {
      if (!recheck && path.value.trim() === shown && validation) return;
      const typed = path.value;
      const typing = document.activeElement === path;
      const caret = path.selectionStart ?? typed.length;
      // A check that came back after more typing is stale: the newer one draws.
      if (!(await validate(typed)) || !ctx.live() || path.value !== typed) return;
      draw();
      if (!typing) return;
      const again = view.querySelector<HTMLInputElement>("#dump-path");
      again?.focus();
      again?.setSelectionRange(caret, caret);
    };
    path.addEventListener("change", () => void changed());
    path.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      window.clearTimeout(typingTimer);
      void changed(true);
    });
    // Checked while typing too, once the keys pause.
    path.addEventListener("input", () => {
      window.clearTimeout(typingTimer);
      typingTimer = window.setTimeout(() => void changed(true), TYPING_PAUSE_MS);
    });
    view.querySelector("#dump-browse")!.addEventListener("click", async () => {
      try {
        const picked = await invoke<string | null>("pick_folder", { title: t("setup.chooseDumpTitle"), start: path.value || null });
        if (!picked) return;
        if (await validate(picked)) draw();
      } catch (e) {
        toast(errorText(e), "error");
      }
    });
    view.querySelector("#dump-nup")!.addEventListener("click", async () => {
      try {
        const picked = await invoke<string | null>("pick_nup", { start: null });
        if (!picked) return;
        importing = { text: t("setup.readingNup"), pct: 0 };
        draw();
        try {
          const folder = await invoke<string>("import_nup", { path: picked });
          await validate(folder);
        } finally {
          importing = null;
        }
        draw();
      } catch (e) {
        importing = null;
        draw();
        toast(errorText(e), "error");
      }
    });
    view.querySelector("#use-files")!.addEventListener("click", async () => {
      try {
        await invoke("save_dump", { path: shown });
        saved = shown;
        await refresh();
        draw();
        toast(t("setup.filesSaved"), "ok");
      } catch (e) {
        toast(errorText(e), "error");
      }
    });
    wireSteps();
  };

  ctx.onNup((payload) => {
    if (!importing) return;
    importing = nupLine(payload as NupProgress);
    const line = view.querySelector("#nup-line");
    const nupBar = view.querySelector<HTMLProgressElement>("#nup-bar");
    if (line) line.textContent = importing.text;
    if (nupBar) nupBar.value = importing.pct;
  });
  ctx.onLog((payload) => {
    const box = logBox();
    const follow = !box || box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_PX;
    const added = Array.isArray(payload) ? payload.map(String) : [String(payload)];
    lines = [...lines, ...added].slice(-LOG_KEEP);
    fillLog(follow);
  });
  ctx.onSetup(async (payload) => {
    const p = payload as SetupProgress;
    if (p.state === "running" && status.progress.state === "running" && p.step === status.progress.step) {
      status = { ...status, progress: p };
    } else {
      await refresh();
    }
    if (showSteps()) drawSteps();
    else draw();
  });
  draw();
};
