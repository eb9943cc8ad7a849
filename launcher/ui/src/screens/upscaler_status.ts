// The upscaler folders' status lines: the launcher's file check shown in the
// page's words.
import { t } from "../i18n";

export interface FileCheck {
  found: boolean;
  detail: string;
}

export interface UpscalerFiles {
  fsr_upscaling: FileCheck;
  fsr_framegen: FileCheck;
  dlss: FileCheck;
  dlss_framegen: FileCheck;
  dlss_unused: string[];
  xess?: FileCheck;
}

const WHAT: Record<string, string> = {
  "amd_fidelityfx_upscaler_vk.dll": "settings.files.whatUpscaler",
  "amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4)": "settings.files.whatFfx",
  "the Streamline files": "settings.files.whatStreamline",
  "the Streamline frame generation files": "settings.files.whatStreamlineFg",
};

// The launcher's sentences are recognised by their shape.
export function translateDetail(detail: string): string {
  const lacks = / lacks /.exec(detail);
  if (lacks) return t("settings.files.lacks", { path: detail.slice(0, lacks.index), files: detail.slice(lacks.index + 7) });
  const missing = / not found in /.exec(detail);
  if (missing) {
    const what = detail.slice(0, missing.index);
    return t("settings.files.missingIn", { what: WHAT[what] ? t(WHAT[what]) : what, dirs: detail.slice(missing.index + 14) });
  }
  return detail;
}

const part = (caption: string, c: FileCheck) =>
  `${t(caption)}: ${c.found ? t("settings.files.found", { detail: c.detail }) : t("settings.files.notFound", { detail: translateDetail(c.detail) })}`;

export interface StatusLine {
  text: string;
  warn?: string;
}

export function statusLine(which: "fsr" | "dlss" | "xess", files: UpscalerFiles | null, dlssChosen: boolean): StatusLine | null {
  if (!files) return { text: t("settings.files.checking") };
  if (which === "fsr") return { text: `${part("settings.files.upscaling", files.fsr_upscaling)}. ${part("settings.files.frameGen", files.fsr_framegen)}.` };
  if (which === "xess") return files.xess ? { text: part("settings.files.xess", files.xess) } : null;
  const line: StatusLine = { text: `${part("settings.files.dlss", files.dlss)}. ${part("settings.files.dlssFrameGen", files.dlss_framegen)}.` };
  if (dlssChosen && files.dlss.found && files.dlss_unused.length)
    line.warn = t("settings.files.dlssUnused", { files: files.dlss_unused.join(", ") });
  return line;
}
