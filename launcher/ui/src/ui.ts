// Toasts and the confirm dialog.
import { esc } from "./escape";

export type ToastKind = "ok" | "error" | "";

// Error toasts stay longer: they usually need reading.
export const TOAST_MS = 3500;
export const ERROR_TOAST_MS = 7000;

export function toast(text: string, kind: ToastKind = ""): void {
  const area = document.getElementById("toast");
  if (!area) return;
  const line = document.createElement("div");
  line.className = "toast-line" + (kind ? ` ${kind}` : "");
  line.setAttribute("role", kind === "error" ? "alert" : "status");
  line.textContent = text;
  area.append(line);
  setTimeout(() => line.remove(), kind === "error" ? ERROR_TOAST_MS : TOAST_MS);
}

let answerOpen: ((yes: boolean) => void) | null = null;

export function dialogOpen(): boolean {
  return answerOpen !== null;
}

// Answers the open dialog; false when none is open.
export function answerDialog(yes: boolean): boolean {
  const answer = answerOpen;
  if (!answer) return false;
  answerOpen = null;
  const box = document.getElementById("dialog")!;
  box.hidden = true;
  box.innerHTML = "";
  answer(yes);
  return true;
}

export function confirmDialog(text: string, yes: string, no: string): Promise<boolean> {
  answerDialog(false);
  const box = document.getElementById("dialog")!;
  box.innerHTML = `<div class="dialog-box" role="dialog" aria-modal="true">
    <p class="dialog-text">${esc(text)}</p>
    <div class="dialog-buttons row"><button type="button" class="btn primary" data-answer="yes">${esc(yes)}</button>
    <button type="button" class="btn" data-answer="no">${esc(no)}</button></div></div>`;
  box.hidden = false;
  return new Promise<boolean>((resolve) => {
    answerOpen = resolve;
    box.querySelectorAll<HTMLButtonElement>("[data-answer]").forEach((b) =>
      b.addEventListener("click", () => answerDialog(b.dataset.answer === "yes")),
    );
    box.querySelector<HTMLButtonElement>('[data-answer="no"]')!.focus();
  });
}
