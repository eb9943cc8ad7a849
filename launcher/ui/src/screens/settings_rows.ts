// The settings form's table: seven tabs of rows, each bound to one file,
// section and key (or a pair), with the kind of control that reads and
// writes its text. A label holding a "." is a string key; others show as written.

export type Kind = "select" | "toggle" | "rate" | "size" | "autonum" | "range" | "number" | "path" | "text" | "language" | "preset";
export type FileId = "game" | "controls" | "launcher";
export type Option = [value: string, label: string];

export interface Row {
  id: string;
  type: Kind;
  label: string;
  hint?: string;
  placeholder?: string;
  unit?: string;
  sec?: string;
  key?: string;
  keys?: [string, string];
  def?: string;
  defs?: [string, string];
  options?: Option[]; // a value of "--" opens a labelled group
  on?: string;
  off?: string;
  onLabel?: string;
  offLabel?: string;
  min?: number;
  max?: number;
  numDefault?: number;
  autoLabel?: string;
  note?: "output" | "ultrawide";
  // A number row's values that mean something other than their number, said beside the field.
  names?: Record<string, string>;
  status?: "fsr" | "dlss" | "xess";
}

export interface Tab {
  id: string;
  caption: string;
  title: string;
  file: FileId;
  icon: string;
  rows: Row[];
}

const sel = (id: string, sec: string, key: string, def: string, label: string, options: Option[], hint?: string): Row => ({
  id,
  type: "select",
  sec,
  key,
  def,
  label,
  options,
  hint,
});
const onOff = (id: string, sec: string, key: string, def: string, label: string, hint?: string): Row => ({
  id,
  type: "toggle",
  sec,
  key,
  def,
  label,
  hint,
  on: "1",
  off: "0",
});
const folder = (id: string, sec: string, key: string, label: string, placeholder: string, hint?: string, status?: Row["status"]): Row => ({
  id,
  type: "path",
  sec,
  key,
  def: "",
  label,
  placeholder,
  hint,
  status,
});
const flag = (id: string, label: string, hint?: string): Row => ({ id, type: "toggle", key: id, def: "0", label, hint });
const full: Option[] = [
  ["full", "settings.detail.full"],
  ["reduced", "settings.detail.reduced"],
];

export const PICTURE_ROWS: Row[] = [
  { id: "preset", type: "preset", label: "settings.preset.label", hint: "settings.preset.hint" },
  sel(
    "output",
    "qorn",
    "output",
    "console",
    "settings.output.label",
    [
      ["--", "settings.output.group169"],
      ["720p", "1280 x 720"],
      ["1080p", "1920 x 1080"],
      ["1440p", "2560 x 1440"],
      ["2160p", "3840 x 2160 (4K)"],
      ["--", "settings.output.group219"],
      ["2560x1080", "2560 x 1080"],
      ["3440x1440", "3440 x 1440"],
      ["3840x1600", "3840 x 1600"],
      ["5120x2160", "settings.output.drawn5120x2160"],
      ["--", "settings.output.group329"],
      ["3840x1080", "3840 x 1080"],
      ["5120x1440", "settings.output.drawn5120x1440"],
      ["--", "settings.output.groupOther"],
      ["console", "settings.output.consoleDocked"],
      ["window", "settings.output.window"],
    ],
    "settings.output.hint",
  ),
  {
    id: "ultrawide",
    type: "toggle",
    sec: "qorn",
    key: "ultrawide",
    def: "auto",
    label: "settings.ultrawide.label",
    hint: "settings.ultrawide.hint",
    on: "auto",
    off: "off",
    onLabel: "settings.ultrawide.auto",
    offLabel: "settings.ultrawide.off",
    note: "ultrawide",
  },
  sel(
    "render_ratio",
    "qorn",
    "render_ratio",
    "0",
    "settings.renderRatio.label",
    [
      ["0", "settings.renderRatio.game"],
      ["0.5", "50%"],
      ["0.67", "67%"],
      ["0.75", "75%"],
      ["1.0", "settings.renderRatio.full"],
    ],
    "settings.renderRatio.hint",
  ),
  sel(
    "sr_tier",
    "qorn",
    "render_ratio",
    "0",
    "settings.srTier.label",
    [
      ["0", "settings.srTier.game"],
      ["0.33", "settings.srTier.ultraPerformance"],
      ["0.5", "settings.srTier.performance"],
      ["0.59", "settings.srTier.balanced"],
      ["0.67", "settings.srTier.quality"],
      ["0.75", "settings.srTier.ultraQuality"],
      ["0.85", "settings.srTier.highQuality"],
      ["1.0", "settings.srTier.dlaa"],
    ],
    "settings.srTier.hint",
  ),
  sel("quality", "qorn", "quality", "console", "settings.quality.label", [
    ["console", "settings.quality.console"],
    ["docked", "settings.quality.docked"],
    ["handheld", "settings.quality.handheld"],
  ]),
  sel("shadow_size", "qorn", "shadow_size", "0", "settings.shadowSize.label", [
    ["0", "settings.shadowSize.game"],
    ...["1024", "1536", "2048", "3072", "4096", "6144", "8192"].map((v): Option => [v, v]),
  ]),
  sel(
    "reflections",
    "qorn",
    "reflections",
    "full",
    "settings.reflections.label",
    [["full", "settings.detail.full"], ["reduced", "settings.reflections.reduced"], ["off", "settings.detail.off"]],
    "settings.reflections.hint",
  ),
  sel("ambient_occlusion", "qorn", "ambient_occlusion", "1", "settings.ao.label", [["1", "settings.detail.on"], ["0", "settings.detail.off"]], "settings.ao.hint"),
  sel("crowd_detail", "qorn", "crowd_detail", "full", "settings.crowdDetail.label", full, "settings.crowdDetail.hint"),
  sel("scenery_detail", "qorn", "scenery_detail", "full", "settings.sceneryDetail.label", full, "settings.sceneryDetail.hint"),
  sel(
    "upscaler",
    "dlss",
    "upscaler",
    "taau",
    "settings.upscaler.label",
    [
      ["taau", "settings.upscaler.taau"],
      ["dlss", "settings.upscaler.dlss"],
      ["fsr3", "settings.upscaler.fsr3"],
      ["xess", "settings.upscaler.xess"],
      ["bilinear", "settings.upscaler.bilinear"],
      ["auto", "settings.upscaler.auto"],
    ],
    "settings.upscaler.hint",
  ),
  folder("fsr_dll", "upscale", "fsr_dll", "settings.fsrDll.label", "settings.fsrDll.placeholder", "settings.fsrDll.hint", "fsr"),
  folder("dlss_dll", "upscale", "dlss_dll", "settings.dlssDll.label", "settings.dlssDll.placeholder", "settings.dlssDll.hint", "dlss"),
  folder("xess_dll", "upscale", "xess_dll", "settings.xessDll.label", "settings.xessDll.placeholder", "settings.xessDll.hint", "xess"),
  sel(
    "texture_detail",
    "gfx",
    "texture_detail",
    "auto",
    "settings.textureDetail.label",
    [["auto", "settings.textureDetail.auto"], ["full", "settings.textureDetail.full"], ["half", "settings.textureDetail.half"]],
    "settings.textureDetail.hint",
  ),
  sel(
    "astc_bc",
    "gfx",
    "astc_bc",
    "auto",
    "settings.astcBc.label",
    [["auto", "settings.astcBc.auto"], ["off", "settings.astcBc.off"], ["bc1", "settings.astcBc.bc1"]],
    "settings.astcBc.hint",
  ),
];

const GAME_LANGUAGES: Option[] = [
  ["auto", "settings.gameLang.auto"],
  ["AmericanEnglish", "settings.gameLang.americanEnglish"],
  ["BritishEnglish", "settings.gameLang.britishEnglish"],
  ["Japanese", "settings.gameLang.japanese"],
  ["French", "settings.gameLang.french"],
  ["CanadianFrench", "settings.gameLang.canadianFrench"],
  ["German", "settings.gameLang.german"],
  ["Italian", "settings.gameLang.italian"],
  ["Spanish", "settings.gameLang.spanish"],
  ["LatinAmericanSpanish", "settings.gameLang.latinSpanish"],
  ["Korean", "settings.gameLang.korean"],
  ["SimplifiedChinese", "settings.gameLang.simplifiedChinese"],
  ["TraditionalChinese", "settings.gameLang.traditionalChinese"],
];

export function settingsTabs(linux: boolean, packageMode = false): Tab[] {
  const launcherRows: Row[] = [
    { id: "lang", type: "language", label: "settings.lang.label", hint: "settings.lang.hint" },
    ...(packageMode
      ? []
      : [{ id: "repo_dir", type: "path", key: "repo_dir", def: "", label: "settings.repoDir.label", placeholder: "settings.repoDir.placeholder", hint: "settings.repoDir.hint" } as Row]),
    // A package's run folder defaults to the launcher's own folder, not a repository's.
    { id: "game_dir", type: "path", key: "game_dir", def: "", label: "settings.gameDir.label", placeholder: packageMode ? "settings.gameDir.placeholderPackage" : "settings.gameDir.placeholder", hint: "settings.gameDir.hint" },
    { id: "jobs", type: "number", key: "jobs", def: "0", min: 0, max: 256, label: "settings.jobs.label", hint: "settings.jobs.hint", names: { "0": "settings.jobs.auto" } },
    flag("minimize_on_play", "settings.minimizeOnPlay.label"),
    flag("build_pipelines", "settings.buildPipelines.label", "settings.buildPipelines.hint"),
    flag("game_art", "settings.gameArt.label", "settings.gameArt.hint"),
    flag("mods_browse", "settings.modsBrowse.label", "settings.modsBrowse.hint"),
    { id: "mods_registry", type: "text", key: "mods_registry", def: "", label: "settings.modsRegistry.label", placeholder: "settings.modsRegistry.placeholder", hint: "settings.modsRegistry.hint" },
  ];
  if (linux)
    launcherRows.push({ id: "runner", type: "text", key: "runner", def: "", label: "settings.runner.label", placeholder: "settings.runner.placeholder", hint: "settings.runner.hint" });
  return [
    { id: "picture", caption: "settings.tab.picture", title: "settings.sec.picture", file: "game", icon: "monitor", rows: PICTURE_ROWS },
    { id: "language", caption: "settings.tab.language", title: "settings.sec.language", file: "controls", icon: "languages", rows: [sel("language", "tweaks", "language", "auto", "settings.gameLang.label", GAME_LANGUAGES, "settings.gameLang.hint")] },
    {
      id: "frameRate",
      caption: "settings.tab.frameRate",
      title: "settings.sec.frameRate",
      file: "game",
      icon: "gauge",
      rows: [
        {
          id: "fps_target",
          type: "rate",
          sec: "qorn",
          keys: ["fps60", "fps120"],
          label: "settings.fpsTarget.label",
          hint: "settings.fpsTarget.hint",
          options: [["30", "settings.fpsTarget.30"], ["60", "settings.fpsTarget.60"], ["120", "settings.fpsTarget.120"]],
        },
        onOff("smooth_step", "qorn", "smooth_step", "0", "settings.smoothStep.label", "settings.smoothStep.hint"),
        sel("frame_gen", "dlss", "frame_gen", "0", "settings.frameGen.label", [["0", "settings.frameGen.off"], ["dlss", "settings.frameGen.dlss"], ["fsr3", "settings.frameGen.fsr3"]], "settings.frameGen.hint"),
      ],
    },
    {
      id: "window",
      caption: "settings.tab.window",
      title: "settings.sec.window",
      file: "controls",
      icon: "monitor",
      rows: [
        sel("window_mode", "display", "window_mode", "windowed", "settings.windowMode.label", [["windowed", "settings.windowMode.windowed"], ["borderless", "settings.windowMode.borderless"], ["exclusive", "settings.windowMode.exclusive"]], "settings.windowMode.hint"),
        { id: "size", type: "size", sec: "display", keys: ["width", "height"], defs: ["1280", "720"], label: "settings.windowSize.label" },
        { id: "fps_limit", type: "autonum", sec: "display", key: "fps_limit", def: "auto", min: 0, max: 1000, numDefault: 60, unit: "settings.fpsLimit.unit", autoLabel: "settings.fpsLimit.auto", label: "settings.fpsLimit.label", hint: "settings.fpsLimit.hint" },
        onOff("vsync", "display", "vsync", "1", "settings.vsync.label"),
      ],
    },
    {
      id: "sound",
      caption: "settings.tab.sound",
      title: "settings.sec.sound",
      file: "controls",
      icon: "volume-2",
      rows: [
        { id: "volume", type: "range", sec: "audio", key: "volume", def: "1.0", max: 2, unit: "settings.volume.unit", label: "settings.volume.label" },
        onOff("mute_unfocused", "audio", "mute_unfocused", "0", "settings.muteUnfocused.label"),
        sel("audio_channels", "audio", "channels", "2", "settings.audioChannels.label", [["2", "settings.audioChannels.stereo"], ["6", "settings.audioChannels.surround"]], "settings.audioChannels.hint"),
        sel("prompt_style", "prompts", "style", "auto", "settings.promptStyle.label", [["auto", "settings.promptStyle.auto"], ["console", "settings.promptStyle.console"], ["xbox", "settings.promptStyle.xbox"], ["playstation", "settings.promptStyle.playstation"], ["keyboard", "settings.promptStyle.keyboard"]], "settings.promptStyle.hint"),
        sel("face_buttons", "pad", "label_abxy", "1", "settings.faceButtons.label", [["1", "settings.faceButtons.label_"], ["0", "settings.faceButtons.position"]], "settings.faceButtons.hint"),
        sel("haptic", "pad", "haptic", "auto", "settings.haptic.label", [["auto", "settings.haptic.auto"], ["off", "settings.haptic.off"], ["rumble", "settings.haptic.rumble"], ["dualsense", "settings.haptic.dualsense"]], "settings.haptic.hint"),
        {
          id: "haptic_strength",
          type: "number",
          sec: "pad",
          key: "haptic_strength",
          def: "-1",
          min: -1,
          max: 100,
          unit: "settings.hapticStrength.unit",
          names: { "-1": "settings.hapticStrength.game", "0": "settings.hapticStrength.off" },
          label: "settings.hapticStrength.label",
          hint: "settings.hapticStrength.hint",
        },
      ],
    },
    {
      id: "input",
      caption: "settings.tab.input",
      title: "settings.sec.input",
      file: "game",
      icon: "folder",
      rows: [
        sel("jc2_mouse", "input", "jc2_mouse", "auto", "settings.jc2Mouse.label", [["auto", "settings.jc2Mouse.auto"], ["on", "settings.jc2Mouse.on"], ["off", "settings.jc2Mouse.off"]], "settings.jc2Mouse.hint"),
        folder("save_dir", "fs", "save_dir", "settings.saveDir.label", "settings.saveDir.placeholder"),
        sel("log_level", "log", "level", "info", "settings.logLevel.label", [["error", "settings.logLevel.error"], ["warn", "settings.logLevel.warn"], ["info", "settings.logLevel.info"], ["debug", "settings.logLevel.debug"]]),
      ],
    },
    { id: "launcher", caption: "settings.tab.launcher", title: "settings.sec.launcher", file: "launcher", icon: "wrench", rows: launcherRows },
  ];
}

// The presets' seven rows; render scale and upscaling tier share one key.
export const PRESETS: Record<string, Record<string, string>> = {
  low: { render_ratio: "0.5", shadow_size: "1024", quality: "handheld", reflections: "reduced", ambient_occlusion: "0", crowd_detail: "reduced", scenery_detail: "reduced" },
  medium: { render_ratio: "0", shadow_size: "0", quality: "console", reflections: "full", ambient_occlusion: "1", crowd_detail: "full", scenery_detail: "full" },
  high: { render_ratio: "0.67", shadow_size: "4096", quality: "docked", reflections: "full", ambient_occlusion: "1", crowd_detail: "full", scenery_detail: "full" },
  ultra: { render_ratio: "1.0", shadow_size: "8192", quality: "docked", reflections: "full", ambient_occlusion: "1", crowd_detail: "full", scenery_detail: "full" },
};
