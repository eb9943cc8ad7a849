/*
 * Draws an ImGui overlay on top of the renderer's frames: menu windows, a frame counter, short
 * banners and a pointer. create_overlay reads the settings and builds a private ImGui context;
 * install_on_renderer then has overlay_frame called with each frame. That call plans what is
 * visible, builds the draw data and records it, directly into the frame or through a separate
 * target that is composited onto HDR output. overlay_frame holds ui_mutex throughout, and the
 * entry points put back the ImGui context they found. The drawing helpers expect the overlay's
 * context to be current already.
 */
#include "gfx/overlay/overlay.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <SDL_keyboard.h>
#include <SDL_scancode.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"
#include "services/fs/notices.h"

namespace zelk::gfx {

namespace {

// SDL scancodes, in which the function keys are consecutive: F1 is 58, so F8 is 58 + 7 = 65.
constexpr int32_t kF1 = 58, kF8 = 65;
// Bits 10 and 11 are plus and minus in kChordNames, so the mask is 1024 + 2048 = 3072.
constexpr uint64_t kDefaultChord = (1ull << 10) | (1ull << 11);

struct ChordName {
    const char* name;
    int bit;
};
// Names are lower case because pad_chord_from_setting lowers the setting before it compares.
constexpr ChordName kChordNames[] = {
    {"a", 0},     {"b", 1},   {"x", 2},      {"y", 3},     {"lstick", 4}, {"rstick", 5},
    {"l", 6},     {"r", 7},   {"zl", 8},     {"zr", 9},    {"plus", 10},  {"minus", 11},
    {"left", 12}, {"up", 13}, {"right", 14}, {"down", 15},
};

// Consulted only while the pipeline builders report no work of their own.
std::atomic<int32_t> g_pending_builds{0};
// A static inside a function is constructed on first use, so a hook can be registered even during
// static initialisation elsewhere.
std::function<void(Overlay&)>& overlay_setup() {
    static std::function<void(Overlay&)> setup;
    return setup;
}
std::once_flag g_vk_failure_once;

// A scancode by its host name; 0 when unknown (and for the empty name).
int32_t scancode_by_name(const std::string& name) {
    if (name.empty()) return 0;
    return int32_t(SDL_GetScancodeFromName(name.c_str()));
}

// SDL gives an empty name for a scancode it has no name for, hence the question mark.
std::string key_name(int32_t scancode) {
    const char* n = SDL_GetScancodeName(SDL_Scancode(scancode));
    return n && *n ? n : "?";
}

// Paths this long never count: the player's system could not open them.
bool usable_file(const std::string& path) {
    if (path.empty() || path.size() >= 260) return false;
    // The error_code overload does not throw: a missing or unreachable path simply counts as not a
    // file.
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(platform::native_path(path)), ec);
}

// The match is exact and case-sensitive, so "EN" or "en-GB" still leads to a font search.
bool default_language(const std::string& language) {
    return language.empty() || language == "auto" || language == "en" || language == "en-US";
}

std::string executable_folder() {
    const std::string exe = platform::executable_path();
    return exe.empty() ? std::string() : std::filesystem::path(exe).parent_path().string();
}

// The fonts with CJK glyphs this system ships in place of the Windows folder's.
constexpr const char* kSystemCjkFonts[] = {
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
};

// Works on the current context. Both a failed search and a chosen file that does not load end with
// the built-in font, and font_path is then left alone.
void load_font(Overlay& o, const std::string& ui_font, const std::string& language,
               const std::string& exe_folder) {
    ImGuiIO& io = ImGui::GetIO();
    bool quiet = false;
    const std::string chosen = choose_ui_font(ui_font, language, exe_folder, &quiet);
    if (!chosen.empty()) {
        // The atlas is built once (this library version): Latin and the common Chinese set.
        if (io.Fonts->AddFontFromFileTTF(platform::native_path(chosen).c_str(), 16.0f, nullptr,
                                         io.Fonts->GetGlyphRangesChineseSimplifiedCommon())) {
            o.font_path = chosen;
            log_message(LOG_INFO, "overlay", "UI font: %s ([gfx] ui_language %s)", chosen.c_str(),
                        language.c_str());
            return;
        }
    }
    // Silent only if the settings asked for no special font; a font that was found but failed to
    // load still gives this warning.
    if (!quiet)
        log_message(LOG_WARN, "overlay", "no CJK font found ([gfx] ui_font '%s'): using the built-in default",
                    ui_font.c_str());
    add_builtin_ui_font();
}

void scale_style(Overlay& o, float scale) {
    ImGuiStyle& style = ImGui::GetStyle();
    // Starts again from the unscaled style because ScaleAllSizes multiplies in place: going from
    // 1.5 to 2 on top of the old values would give 3.
    style = o.base_style;
    style.ScaleAllSizes(scale);
    ImGui::GetIO().FontGlobalScale = scale;
    o.ui_scale = scale;
}

// The three cases exclude each other: the mods window comes first, then a custom menu, and only
// without either do the diagnostics and extra windows appear.
void draw_windows(Overlay& o, uint32_t width, uint32_t height) {
    const float s = o.ui_scale;
    if (o.input.mods_mode.load() && o.mods_window) {
        o.mods_window(o);
        return;
    }
    if (o.menu_window) {
        o.menu_window(o);
        return;
    }
    const ImVec2 pos(16 * s, 16 * s);
    // The lower bound is applied before the upper. At scale 1, a width of 1280 gives 1248 and is
    // cut to 760, while a width of 200 gives 168 and is raised to 240, wider than the frame.
    const ImVec2 size(std::min(std::max(float(width) - 32 * s, 240.0f), 760 * s),
                      std::min(std::max(float(height) - 32 * s, 200.0f), 680 * s));
    draw_diagnostics_window(o, width, height);
    for (auto& [title, draw] : o.extra_windows) {
        ImGui::SetNextWindowPos(pos, ImGuiCond_FirstUseEver);
        ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
        if (ImGui::Begin(title.c_str()) && draw) draw();
        // ImGui needs End for each Begin, even when Begin returns false for a collapsed window.
        ImGui::End();
    }
}

// A box of text on the foreground layer, `top` from the top or ending `bottom` above the foot.
void banner(const char* text, float size, float pad, float top, float bottom, uint32_t width, uint32_t height,
            ImU32 fill, ImU32 ink) {
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    // The huge width limit keeps the text from wrapping; only its own line breaks count.
    const ImVec2 t = font->CalcTextSizeA(size, 1e9f, 0.0f, text);
    const float w = t.x + 2 * pad, h = t.y + 2 * pad;
    const float x = std::floor((float(width) - w) / 2);
    // A positive bottom overrides top. For a one-line shader note at height 1080, with size 18,
    // pad 7.2 and bottom 14.4, the box is 32.4 high and starts at 1080 - 14.4 - 32.4 = 1033.2.
    const float y = bottom > 0 ? float(height) - bottom - h : top;
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), fill, 0.3f * size);
    dl->AddText(font, size, ImVec2(x + pad, y + pad), ink, text);
}

std::atomic<bool> g_open_request{false};

} // namespace

// Only raises an atomic flag, so any thread may call it. The next planned frame consumes it, and
// repeated requests before then count as one.
void request_overlay_open() {
    g_open_request.store(true);
}

// Also cleans up after create_overlay when the UI renderer fails to start. After destroy_overlay,
// input.ui is already null and the context is not destroyed twice.
Overlay::~Overlay() {
    release_ui_renderer(ui_renderer);
    if (input.ui) {
        ImGui::DestroyContext(input.ui);
        input.ui = nullptr;
    }
}

// An empty or unknown name gives F1, so the toggle key cannot be switched off by a setting.
int32_t overlay_key_from_setting(const std::string& name) {
    const int32_t code = scancode_by_name(name);
    if (code > 0) return code;
    log_message(LOG_WARN, "overlay", "unknown [gfx] overlay_key '%s': using F1", name.c_str());
    return kF1;
}

int32_t mods_key_from_setting(const std::string& name, int32_t overlay_key) {
    int32_t code = 0;
    if (!name.empty() && to_lower_ascii(name) != "none") {
        code = scancode_by_name(name);
        if (code <= 0) {
            log_message(LOG_WARN, "overlay", "unknown [gfx] mods_key '%s': using F8", name.c_str());
            code = kF8;
        }
    }
    // The overlay key wins a clash. With overlay_key set to F8 and mods_key left at F8 the result
    // is 0, meaning no mods key; the same holds when F8 came from the fallback above.
    return code == overlay_key ? 0 : code;
}

// Turns names joined by plus signs into a button mask: "L+R" becomes "l+r", bits 6 and 7, so 64 +
// 128 = 192. Spaces are not trimmed, so "l + r" is unknown, and one unknown or empty term discards
// the whole text for the default chord. Naming a button twice changes nothing.
uint64_t pad_chord_from_setting(const std::string& text) {
    const std::string lower = to_lower_ascii(text);
    if (lower.empty() || lower == "none") return 0;
    uint64_t mask = 0;
    size_t start = 0;
    for (;;) {
        const size_t plus = lower.find('+', start);
        const std::string term =
            lower.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const auto* row = std::find_if(std::begin(kChordNames), std::end(kChordNames),
                                       [&](const ChordName& c) { return term == c.name; });
        if (row == std::end(kChordNames)) {
            log_message(LOG_WARN, "overlay", "unknown [gfx] overlay_pad '%s': using minus+plus",
                        text.c_str());
            return kDefaultChord;
        }
        mask |= 1ull << row->bit;
        if (plus == std::string::npos) return mask;
        start = plus + 1;
    }
}

// Returns the first usable file among the configured font, the two names beside the executable and
// the system's CJK fonts. An empty result with quiet set means none was wanted; with quiet false
// it means none was found.
std::string choose_ui_font(const std::string& ui_font, const std::string& language,
                           const std::string& exe_folder, bool* quiet) {
    const bool plain = default_language(language) && ui_font.empty();
    if (quiet) *quiet = plain;
    if (plain) return {};
    // An unusable configured path is not an error here; the search carries on with the other
    // candidates.
    if (usable_file(ui_font)) return ui_font;
    if (!exe_folder.empty())
        for (const char* name : {"fonts/ui.ttf", "fonts/font.ttf"}) {
            const std::string path = exe_folder + "/" + name;
            if (usable_file(path)) return path;
        }
    for (const char* path : kSystemCjkFonts)
        if (usable_file(path)) return path;
    return {};
}

void add_builtin_ui_font() {
    ImFontConfig config;
    // The same 16 pixels as a font loaded from a file, so FontGlobalScale has the same effect on
    // either.
    config.SizePixels = 16.0f;
    ImGui::GetIO().Fonts->AddFontDefault(&config);
}

// A fiftieth of the height, kept within 13 to 32: 1080 gives 21.6, rounded to 22; 480 gives 10,
// raised to 13; 2160 gives 43, cut to 32.
int32_t notice_banner_size(uint32_t height) {
    return std::clamp<int32_t>(int32_t(std::lround(height / 50.0)), 13, 32);
}
int32_t shader_banner_size(uint32_t height) {
    return std::clamp<int32_t>(int32_t(std::lround(height / 60.0)), 12, 28);
}

// Scale relative to 1080 lines, in steps of 0.05 and kept within 1 to 3. A height of 1440 gives
// 26.67 twentieths, rounded to 27, so 1.35; 720 gives 0.65 and is raised to 1. The steps spare
// build_overlay_frame a style rebuild for small size changes.
float overlay_ui_scale(uint32_t height) {
    const float scale = std::max(1.0f, float(std::lround(double(height) / 1080.0 * 20.0)) / 20.0f);
    return scale > 3.0f ? 3.0f : scale;
}

// The pipeline builders' own count when they run; else what a caller published.
int32_t shader_builds_pending() {
    const int32_t building = nvn::pending_builds();
    return building > 0 ? building : g_pending_builds.load(std::memory_order_relaxed);
}
void set_shader_builds_pending(int32_t count) {
    g_pending_builds.store(count, std::memory_order_relaxed);
}

// Handed to the UI renderer as its result check. The once flag belongs to the process, so later
// failures stay silent even after the overlay is recreated.
void overlay_vk_check(VkResult result) {
    if (result == VK_SUCCESS) return;
    std::call_once(g_vk_failure_once, [result] {
        log_message(LOG_ERROR, "overlay",
                    "ImGui Vulkan call failed (%d); incomplete overlay draws are skipped", int(result));
    });
}

std::unique_ptr<Overlay> create_overlay(const OverlayStart& start, std::string* error) {
    if (!start.device || !start.renderer) {
        if (error) *error = "overlay needs a device and a renderer";
        return nullptr;
    }
    auto o = std::make_unique<Overlay>();
    o->device = start.device;
    o->renderer = start.renderer;
    o->ui_format = start.swapchain_format;
    o->last_frame_ns = int64_t(now_ns());
    o->width = start.width;
    o->height = start.height;
    // For HDR output ImGui draws into an 8-bit target of its own, composited later. If the
    // compositor cannot start, hdr_composite is false and overlay_frame takes the direct path.
    if (start.hdr_output) {
        o->hdr_composite = init_compositor(o->compositor, *start.device);
        if (o->hdr_composite)
            o->ui_format = VK_FORMAT_R8G8B8A8_UNORM;
        else
            log_message(LOG_WARN, "overlay",
                        "HDR overlay composite failed to initialise: the overlay is drawn straight into the "
                        "HDR swapchain (colours will look wrong)");
    }
    // Has to be resolved before the mods key, which is checked against it.
    o->input.overlay_key = uint32_t(overlay_key_from_setting(get_string("gfx", "overlay_key", "F1")));
    o->input.mods_key =
        uint32_t(mods_key_from_setting(get_string("gfx", "mods_key", "F8"), int32_t(o->input.overlay_key)));
    o->input.chord_mask = pad_chord_from_setting(get_string("gfx", "overlay_pad", "minus+plus"));

    IMGUI_CHECKVERSION();
    // Remembered so that another user of ImGui on this thread gets its context back, on success
    // and on failure alike.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    o->input.ui = ImGui::CreateContext();
    ImGui::SetCurrentContext(o->input.ui);
    ImGuiIO& io = ImGui::GetIO();
    // A null name stops ImGui from saving its window layout to a file in the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendRendererName = "qorn_ui_renderer";
    ImGui::StyleColorsDark();
    hid::init_overlay_ui_input(o->input.ui);
    load_font(*o, get_string("gfx", "ui_font", ""), get_string("gfx", "ui_language", "auto"),
              start.exe_folder.empty() ? executable_folder() : start.exe_folder);
    ImGui::GetStyle().ScaleAllSizes(1.0f);
    // The pristine copy that scale_style starts from at each scale change.
    o->base_style = ImGui::GetStyle();
    io.DisplaySize = ImVec2(float(start.width), float(start.height));
    // The larger of the two counts, never below 2: two frames in flight with three swapchain
    // images give 3 slots.
    const uint32_t slots = std::max<uint32_t>(2, std::max(start.frames_in_flight, start.image_count));
    if (!init_ui_renderer(o->ui_renderer, *start.device, slots, overlay_vk_check)) {
        if (error) *error = "ImGui_ImplVulkan_Init failed";
        // Restored before the reset, because the destructor destroys the overlay's own context,
        // which must not stay current.
        ImGui::SetCurrentContext(previous);
        o.reset();
        return nullptr;
    }
    ImGui::SetCurrentContext(previous);
    // The hook runs with the earlier context restored, so it has to switch contexts itself if it
    // calls ImGui. It runs before ready is set, while overlay_frame still returns early.
    if (overlay_setup()) overlay_setup()(*o);
    o->ready = true;
    log_message(LOG_INFO, "overlay", "overlay ready (toggle key %s)",
                key_name(int32_t(o->input.overlay_key)).c_str());
    return o;
}

// Affects overlays created afterwards; an existing one is not set up again. A new hook replaces
// the old, and an empty one removes it.
void set_overlay_setup(std::function<void(Overlay&)> setup) {
    overlay_setup() = std::move(setup);
}

void destroy_overlay(std::unique_ptr<Overlay>& overlay) {
    if (!overlay) return;
    // Submitted frames may still read the overlay's buffers and images, so the GPU must finish
    // before they are released.
    if (overlay->device) wait_idle(*overlay->device);
    std::lock_guard<std::mutex> lock(overlay->input.ui_mutex);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(overlay->input.ui);
    release_ui_renderer(overlay->ui_renderer);
    release_compositor(overlay->compositor);
    ImGui::DestroyContext(overlay->input.ui);
    overlay->input.ui = nullptr;
    ImGui::SetCurrentContext(previous == overlay->input.ui ? nullptr : previous);
    overlay.reset();
}

void add_overlay_window(Overlay& o, const std::string& title, std::function<void()>& draw) {
    o.extra_windows.emplace_back(title, std::move(draw));
    // A moved-from std::function has an unspecified state, so the caller's copy is emptied
    // explicitly.
    draw = nullptr;
}

void draw_notice_banner(Overlay& o, uint32_t width, uint32_t height) {
    if (o.notice_text.empty()) return;
    const float s = float(notice_banner_size(height));
    banner(o.notice_text.c_str(), s, s / 2, s, 0, width, height, IM_COL32(0, 0, 0, 170),
           IM_COL32(255, 200, 80, 255));
}

// The "done" wording shows during the second for which plan_overlay_frame keeps the note after the
// last build.
void draw_shader_banner(Overlay&, uint32_t width, uint32_t height) {
    const int32_t pending = shader_builds_pending();
    char text[64];
    if (pending > 0)
        std::snprintf(text, sizeof text, "Preparing shaders (%d left)", pending);
    else
        std::snprintf(text, sizeof text, "Preparing shaders (done)");
    const float s = float(shader_banner_size(height));
    banner(text, s, 0.4f * s, 0, 0.8f * s, width, height, IM_COL32(0, 0, 0, 120),
           IM_COL32(255, 255, 255, 220));
}

// Decides what this frame shows and advances the timers behind it, so call it once per frame.
// `now` is in nanoseconds, and `screenshot` hides whatever is not allowed in captures.
OverlayPlan plan_overlay_frame(Overlay& o, int64_t now, bool screenshot) {
    OverlayPlan plan;
    // Close is handled before open, so the overlay ends up open if both were requested since the
    // last frame.
    if (o.close_request.exchange(false)) hid::set_overlay_visible(o.input, false);
    if (g_open_request.exchange(false)) hid::set_overlay_visible(o.input, true);
    const double t = double(now) * 1e-9;
    const bool in_shots = o.counter.in_screenshots.load(std::memory_order_relaxed);
    // The shader note, once builds have run for 1.5 s; it goes a second after they stop.
    if (o.compile_note_enabled < 0) o.compile_note_enabled = get_bool("nvn", "compile_note", false) ? 1 : 0;
    // The setting is read once, while the cached value is negative; a later change to it is not
    // picked up here.
    if (o.compile_note_enabled) {
        int32_t n = shader_builds_pending();
        if (n >= 1) {
            if (o.note_start < 0)
                o.note_start = t;
            else
                n = std::max(n, o.peak_builds);
            o.idle_since = -1;
            o.peak_builds = n;
        } else if (o.note_start >= 0) {
            // If builds start at 10 s, the note appears at 11.5 s; if they stop at 15 s, it goes
            // at 16 s. A pause shorter than a second resets idle_since above and keeps note_start,
            // so it counts as the same run.
            if (o.idle_since < 0) o.idle_since = t;
            if (t - o.idle_since >= 1.0) o.note_start = -1;
        }
        plan.note = o.note_start >= 0 && t - o.note_start >= 1.5 && (in_shots || !screenshot);
    }
    // The text is fetched at most once a second, with 0 standing for never fetched.
    if (now - o.notice_refreshed_ns >= 1000000000 || o.notice_refreshed_ns == 0) {
        o.notice_text = services::fs::mod_notice_text();
        o.notice_refreshed_ns = now;
        if (o.notice_text.empty())
            o.notice_since = -1;
        else if (o.notice_since < 0)
            o.notice_since = t;
    }
    // The 20 seconds run from when the text stopped being empty. Replacing one notice by another
    // does not restart them; the text must first be seen empty.
    plan.notice = !o.notice_text.empty() && o.notice_since >= 0 && t - o.notice_since < 20.0 && !screenshot;
    plan.pointer = o.pointer.shown.load(std::memory_order_relaxed) &&
                   (o.pointer.shown_in_screenshots.load(std::memory_order_relaxed) || !screenshot);
    plan.keyboard = o.keyboard_question_open && o.keyboard_question_open();
    const bool show = o.counter.show.load(std::memory_order_relaxed);
    if (show) {
        // On the first frame after switching on, old samples are dropped so that the hidden time
        // does not count as one long frame. The far-past counter_time makes draw_counter rebuild
        // its text at once.
        if (!o.frame_times.active) {
            o.frame_times.clear();
            o.frame_times.active = true;
            o.counter_time = -1e9;
        }
        // Samples are taken even in a frame whose screenshot leaves the counter out, so the
        // statistics have no gap.
        add_frame_time(o.frame_times, now);
    } else {
        o.frame_times.active = false;
        o.frame_times.previous_valid = false;
    }
    plan.counter = show && (in_shots || !screenshot);
    plan.menu = o.input.visible.load();
    return plan;
}

void draw_counter(Overlay& o, uint32_t width, uint32_t height, double t) {
    // The text is rebuilt at most four times a second so that it stays readable, although samples
    // arrive every frame.
    if (t - o.counter_time >= 0.25 || o.counter_text.empty()) {
        o.counter_text =
            counter_lines(frame_time_stats(o.frame_times, t), frame_gen_ratio(), o.counter.detail.load());
        o.counter_time = t;
    }
    ImFont* font = ImGui::GetFont();
    const float size = float(counter_font_size(height));
    // The box is sized for the longest line, so all lines are measured before anything is drawn.
    float widest = 0;
    for (const std::string& line : o.counter_text)
        widest = std::max(widest, font->CalcTextSizeA(size, 1e9f, 0.0f, line.c_str()).x);
    const int32_t corner = std::clamp(o.counter.corner.load(), 0, 3);
    const CounterBox box = counter_box(width, height, corner, widest, size, uint32_t(o.counter_text.size()));
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(box.x, box.y), ImVec2(box.x + box.width, box.y + box.height), 0x8C000000u,
                      box.radius);
    // Corners 1 and 3 are on the right, where each line is moved to end at the inner edge.
    const bool right = corner == 1 || corner == 3;
    float y = box.y + box.pad;
    for (const std::string& line : o.counter_text) {
        const float w = font->CalcTextSizeA(size, 1e9f, 0.0f, line.c_str()).x;
        const float x = right ? box.x + box.width - box.pad - w : box.x + box.pad;
        dl->AddText(font, size, ImVec2(x, y), IM_COL32_WHITE, line.c_str());
        y += size + box.gap;
    }
}

void draw_pointer(Overlay& o, uint32_t height) {
    static constexpr float kArrow[7][2] = {{0, 0},   {0, 16},       {4, 12.5f}, {7.5f, 19},
                                           {10, 18}, {6.5f, 11.5f}, {12, 11.5f}};
    // The arrow is laid out for 720 lines and never shrinks: at 1440 the factor is 2, making it 24
    // by 38 pixels.
    const float l = std::max(1.0f, float(height) / 720.0f);
    const float px = o.pointer.x.load(), py = o.pointer.y.load();
    ImVec2 points[7];
    for (int i = 0; i < 7; ++i)
        points[i] = ImVec2(px + kArrow[i][0] * l, py + kArrow[i][1] * l);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    // The arrow is concave: filled as three triangles of its head and the quad of its tail.
    static constexpr int kParts[4][4] = {{0, 1, 2, -1}, {0, 2, 5, -1}, {0, 5, 6, -1}, {2, 3, 4, 5}};
    for (const auto& part : kParts) {
        ImVec2 piece[4];
        int n = 0;
        // A -1 marks an unused corner, so the first three parts yield triangles and the last a
        // quad.
        for (int i : part)
            if (i >= 0) piece[n++] = points[i];
        dl->AddConvexPolyFilled(piece, n, IM_COL32_WHITE);
    }
    // Drawn after the fill so that the outline covers the seams and edges of the pieces.
    dl->AddPolyline(points, 7, IM_COL32_BLACK, ImDrawFlags_Closed, 1.5f * l);
}

// Out-of-range values are pulled to the nearest valid one: corner 7 becomes 3 and detail -1
// becomes 0.
void apply_fps_overlay_settings(Overlay& o, bool show, int32_t corner, int32_t detail, bool in_screenshots) {
    o.counter.corner.store(std::clamp(corner, 0, 3));
    o.counter.detail.store(std::clamp(detail, 0, 2));
    o.counter.in_screenshots.store(in_screenshots);
    o.counter.show.store(show);
}

// Plans as if no screenshot were pending, then builds. Neither overload takes ui_mutex, so a
// caller that shares the overlay between threads must hold it, as overlay_frame does.
ImDrawData* build_overlay_frame(Overlay& o, uint32_t width, uint32_t height, int64_t now) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(o.input.ui);
    const OverlayPlan plan = plan_overlay_frame(o, now, false);
    ImGui::SetCurrentContext(previous);
    return build_overlay_frame(o, plan, width, height, now);
}

// The returned data belongs to the overlay's ImGui context and lasts only until its next frame, so
// it must be recorded before this is called again.
ImDrawData* build_overlay_frame(Overlay& o, const OverlayPlan& plan, uint32_t width, uint32_t height,
                                int64_t now) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(o.input.ui);
    const float scale = overlay_ui_scale(height);
    if (scale != o.ui_scale) scale_style(o, scale);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width), float(height));
    // ImGui requires a positive time step, so a repeated or backward timestamp becomes 1 ms. The
    // upper limit of 0.25 s keeps a long gap from making timed UI behaviour jump.
    io.DeltaTime = std::clamp(float(now - o.last_frame_ns) / 1e9f, 1e-3f, 0.25f);
    o.last_frame_ns = now;
    o.width = width;
    o.height = height;
    // Comes before NewFrame, which consumes the input gathered so far.
    hid::prepare_overlay_ui_frame(o.input);
    ImGui::NewFrame();
    // An open keyboard question takes the place of the menu windows.
    if (plan.menu && !plan.keyboard) draw_windows(o, width, height);
    if (plan.keyboard && o.keyboard_window) o.keyboard_window(o);
    if (plan.counter) draw_counter(o, width, height, double(now) * 1e-9);
    if (plan.note) draw_shader_banner(o, width, height);
    if (plan.notice) draw_notice_banner(o, width, height);
    // The counter, banners and pointer share the foreground list, so the pointer goes last to lie
    // on top.
    if (plan.pointer) draw_pointer(o, height);
    ImGui::Render();
    ImDrawData* data = ImGui::GetDrawData();
    ImGui::SetCurrentContext(previous);
    return data;
}

void overlay_frame(Overlay& o, const FrameInfo& frame) {
    if (!o.ready || !frame.cmd || !frame.view) return;
    const int64_t now = int64_t(now_ns());
    std::lock_guard<std::mutex> lock(o.input.ui_mutex);
    OverlayPlan plan;
    {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(o.input.ui);
        plan = plan_overlay_frame(o, now, o.renderer && screenshot_pending(*o.renderer));
        ImGui::SetCurrentContext(previous);
    }
    if (!plan.any()) {
        // Keeps the clock moving while nothing is drawn, so the next visible frame gets an
        // ordinary time step.
        o.last_frame_ns = now;
        return;
    }
    // Checked before ImGui builds anything: without a usable target the overlay is left out of
    // this frame.
    if (o.hdr_composite &&
        (!frame.compositable || !ensure_composite_target(o.compositor, frame.width, frame.height)))
        return;
    ImDrawData* data = build_overlay_frame(o, plan, frame.width, frame.height, now);
    if (o.hdr_composite) {
        const OutputState state = get_output_state();
        prepare_composite_target(o.compositor, frame.cmd);
        // The target is cleared to zero alpha so that areas without UI start out empty. The direct
        // path passes no clear colour because its target already holds the picture.
        static constexpr float kTransparent[4] = {0, 0, 0, 0};
        const UiTarget target{o.compositor.target.view, VK_FORMAT_R8G8B8A8_UNORM, frame.width, frame.height};
        record_ui(o.ui_renderer, frame.cmd, data, target, frame.slot_index, kTransparent);
        composite_overlay(o.compositor, frame.cmd, frame.view, frame.format, frame.width, frame.height,
                          o.renderer ? o.renderer->output_in_use : uint8_t(frame.hdr ? 1 : 0),
                          state.paper_white_nits, state.peak_nits);
    } else {
        const UiTarget target{frame.view, VkFormat(frame.format), frame.width, frame.height};
        record_ui(o.ui_renderer, frame.cmd, data, target, frame.slot_index);
    }
    ++o.frames_drawn;
}

void install_on_renderer(Overlay& o, Renderer& renderer) {
    // The callback keeps a reference, not ownership, so the overlay must outlive it: replace the
    // callback or stop the renderer before destroying the overlay.
    set_frame_callback(renderer, [&o](const FrameInfo& frame) { overlay_frame(o, frame); });
}

} // namespace zelk::gfx
