// The settings panel's Display and Graphics tabs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <imgui.h>

#include "core/game_glue.h"
#include "core/title_profile.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/overlay/overlay.h"
#include "hid/input_names.h"
#include "hid/play_settings_tables.h"
#include "play/host_interfaces.h"
#include "ui/imgui_compat.h"
#include "ui/menu_pages.h"
#include "ui/page_sources.h"
#include "ui/page_values.h"
#include "ui/settings_panel.h"

namespace zelk::ui {

namespace {

// Reads the colour from the current style at each call, so a theme change shows at once. It needs
// a live ImGui context, which is why it is a function and not a constant.
const ImVec4 kGrey() {
    return ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
}

// A pick list over labels; true when another entry was chosen.
bool pick(const char* label, int* index, const char* const* labels, int count, const char* preview) {
    // The index may come in as -1, meaning that no entry matches the stored value. No row is then
    // highlighted and the caller's preview text says what is stored. On a true return the index is
    // within 0 to count - 1, so callers can use it on their value tables without a check.
    bool changed = false;
    if (ImGui::BeginCombo(label, preview)) {
        for (int i = 0; i < count; ++i) {
            // The loop number goes into the ID so that two entries with the same text, such as two
            // monitors of one name, remain separate items.
            ImGui::PushID(i);
            // Choosing the entry that is already selected counts as no change, so it doesn't mark
            // the settings as edited.
            if (ImGui::Selectable(labels[i], i == *index) && i != *index) {
                *index = i;
                changed = true;
            }
            ImGui::PopID();
        }
        // EndCombo belongs only to a BeginCombo that returned true, so it stays inside the branch.
        ImGui::EndCombo();
    }
    return changed;
}

// Hands its argument back, so a widget call can be wrapped in it and still be tested by an if. It
// only sets the dirty flag: a widget that did not change leaves an earlier edit's mark in place.
bool mark(bool changed) {
    if (changed) panel_state().dirty = true;
    return changed;
}

// Starts from the host's current settings rather than the panel's copy, so other edits still
// waiting in the panel are not applied along with the counter. The panel's copy then gets the same
// fps values, so the two do not disagree about them. The dirty flag is left alone.
void apply_fps_settings(play::UiHost& host, const hid::PlaySettings::Fps& fps) {
    hid::PlaySettings now = host.settings();
    now.fps = fps;
    host.apply_settings(now);
    panel_state().settings.fps = fps;
}

// Edits the panel's copy of the display settings through a reference. Nothing here calls the host;
// changes are only flagged through mark.
void window_section(const play::UiStatus& status) {
    hid::PlaySettings::Display& d = panel_state().settings.display;
    separator_text("Window");
    static constexpr const char* kModes[] = {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"};
    // Holds the stored texts in the same order as the labels in kModes, since one index serves
    // both arrays.
    static constexpr const char* kModeValues[] = {"windowed", "borderless", "exclusive"};
    // The result indexes kModes directly for the preview, so it has to lie within 0 to 2 for every
    // stored text.
    int mode = window_mode_index(d.window_mode);
    if (mark(pick("Window mode", &mode, kModes, 3, kModes[mode]))) d.window_mode = kModeValues[mode];
    help_tooltip("Borderless fullscreen keeps the desktop resolution and switches instantly. Exclusive "
                 "fullscreen takes over the display. "
                 "Alt+Enter flips between windowed and fullscreen in the game.");
    PanelState& p = panel_state();
    const double now = ImGui::GetTime();
    // The names are read again at most every two seconds while this section is drawn, not on each
    // frame. A newly connected display can therefore take about that long to appear in the list.
    if (now - p.monitors_at >= 2.0) {
        p.monitors_at = now;
        p.monitors.clear();
        char buf[160];
        // Monitor numbers start at 1 and the first failing number ends the list.
        for (int n = 1; monitor_label(n, buf, sizeof buf); ++n)
            p.monitors.emplace_back(buf);
    }
    // The automatic entry takes position 0, so a position in this list equals the number stored in
    // d.monitor. The pointers refer to strings owned by p.monitors, so that list must not change
    // between here and the pick call; the refresh above has already run by then.
    std::vector<const char*> monitors{"Automatic (where the window is)"};
    for (const std::string& m : p.monitors)
        monitors.push_back(m.c_str());
    char none[48];
    std::snprintf(none, sizeof none, "%d: not connected", d.monitor);
    // A stored number beyond the list is kept, not reset. With two monitors the list has three
    // entries, so a stored 3 gives -1 and the preview "3: not connected", and d.monitor stays 3
    // until another entry is picked.
    int mon = d.monitor >= 0 && d.monitor < int(monitors.size()) ? d.monitor : -1;
    if (mark(pick("Monitor", &mon, monitors.data(), int(monitors.size()),
                  mon >= 0 ? monitors[size_t(mon)] : none)))
        d.monitor = mon;
    help_tooltip("The display the window moves to. Fullscreen modes use this display.");
    // The text buffers and the pointers into them live on the stack for the whole function,
    // because pick needs them until it returns.
    char sizes[kWindowSizes][24];
    const char* size_ptrs[kWindowSizes];
    for (int i = 0; i < kWindowSizes; ++i) {
        std::snprintf(sizes[i], sizeof sizes[i], "%d x %d", kWindowSizeList[i][0], kWindowSizeList[i][1]);
        size_ptrs[i] = sizes[i];
    }
    // A negative result means that the width and height match no listed size; the preview then
    // shows the numbers with "(custom)".
    int size = window_size_index(d.width, d.height);
    char preview[48];
    std::snprintf(preview, sizeof preview, "%d x %d%s", d.width, d.height, size < 0 ? " (custom)" : "");
    if (mark(pick("Window size", &size, size_ptrs, kWindowSizes, preview))) {
        d.width = kWindowSizeList[size][0];
        d.height = kWindowSizeList[size][1];
    }
    help_tooltip("The size of the game window in windowed mode. It changes at once when the window is "
                 "windowed; in fullscreen it is the "
                 "size the window returns to.");
    // The typed number is stored as it is while editing, and the range is applied only when the
    // edit ends. Clamping at each keystroke would turn the first digit of 1920 into 320. Until
    // then d.width can hold a value outside 320 to 16384.
    mark(ImGui::InputInt("Width##win_w", &d.width, 1, 100));
    if (ImGui::IsItemDeactivatedAfterEdit()) d.width = std::clamp(d.width, 320, 16384);
    mark(ImGui::InputInt("Height##win_h", &d.height, 1, 100));
    if (ImGui::IsItemDeactivatedAfterEdit()) d.height = std::clamp(d.height, 320, 16384);
    // The button appears only when the reported client size is known and differs from the stored
    // one in at least one direction.
    if (status.client_width > 0 && (status.client_width != d.width || status.client_height != d.height)) {
        if (mark(ImGui::Button("Use the current window size"))) {
            d.width = status.client_width;
            d.height = status.client_height;
        }
        ImGui::SameLine();
        ImGui::TextColored(kGrey(), "now %d x %d", status.client_width, status.client_height);
    }
    mark(ImGui::Checkbox("Keep the 16:9 picture, letterbox the rest", &d.keep_aspect));
}

// The two halves take different routes. Vsync and the frame limit change the panel's copy and set
// the dirty flag, while the frame rate counter is read from the host's settings and applied to the
// host in the same frame.
void frame_rate_section(play::UiHost& host, const play::UiStatus& status) {
    hid::PlaySettings::Display& d = panel_state().settings.display;
    separator_text("Frame rate");
    mark(ImGui::Checkbox("Vsync", &d.vsync));
    help_tooltip("Off: no forced vsync, lowest latency, works well with G-Sync / FreeSync together with a "
                 "frame limit. On: the display paces "
                 "the game.");
    // -1 stands for the refresh rate, 0 for no limit and positive numbers for frames per second.
    // The literal 11 in the label arrays, the loop and the pick call is this table's length, so
    // they have to change together.
    static constexpr int32_t kLimits[] = {-1, 0, 30, 60, 72, 90, 120, 144, 165, 240, 360};
    auto limit_label = [](int32_t v, char* buf, size_t n) {
        if (v == -1)
            std::snprintf(buf, n, "Refresh rate");
        else if (v == 0)
            std::snprintf(buf, n, "Unlimited");
        else
            std::snprintf(buf, n, "%d fps", v);
    };
    char labels[11][24];
    const char* ptrs[11];
    // Stays -1 when the stored limit is not in the table. A limit of 138, for example, highlights
    // no entry, but the preview still reads "138 fps" because it is built from the stored value.
    int index = -1;
    for (int i = 0; i < 11; ++i) {
        limit_label(kLimits[i], labels[i], sizeof labels[i]);
        ptrs[i] = labels[i];
        if (kLimits[i] == d.fps_limit) index = i;
    }
    char preview[24];
    limit_label(d.fps_limit, preview, sizeof preview);
    if (mark(pick("Frame limit", &index, ptrs, 11, preview))) d.fps_limit = kLimits[index];
    help_tooltip("Refresh rate follows the display. With vsync on, a limit only counts when it is below the "
                 "refresh rate.");
    // The button has nothing to compute from while the refresh rate is unknown. BeginDisabled and
    // EndDisabled must stay paired whether or not the button is active.
    ImGui::BeginDisabled(status.refresh_hz <= 0);
    // The limit is a whole number, so the cap is rounded down to stay at or below it: a cap of
    // 138.6 is stored as 138. Rounding to nearest would give 139 and exceed it.
    if (mark(ImGui::Button("Just under the refresh rate")))
        d.fps_limit = int32_t(std::floor(vrr_frame_cap(status.refresh_hz)));
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (status.refresh_hz > 0)
        ImGui::TextColored(kGrey(), "display %.2f Hz", double(status.refresh_hz));
    else
        ImGui::TextColored(kGrey(), "display refresh rate unknown");

    separator_text("Frame rate counter");
    // A fresh copy is taken from the host on each draw, so the controls show the counter settings
    // in effect, including changes made outside this panel.
    hid::PlaySettings::Fps fps = host.settings().fps;
    bool changed = ImGui::Checkbox("Show frame rate counter", &fps.show);
    static constexpr const char* kCorners[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
    // A corner of 4 or more has no label. It is shown as "Custom" and is left as stored until the
    // user picks a listed corner.
    int corner = fps.corner < 4 ? fps.corner : -1;
    if (pick("Corner##fps_corner", &corner, kCorners, 4, corner >= 0 ? kCorners[corner] : "Custom"))
        fps.corner = uint8_t(corner), changed = true;
    static constexpr const char* kDetails[] = {"Frame rate", "Frame rate and frame time",
                                               "Plus 1% low and worst frame"};
    // Only the local index is clamped, to keep the label lookup in bounds. Drawing the list does
    // not alter fps.detail.
    int detail = std::clamp(fps.detail, 0, 2);
    if (pick("Detail##fps_detail", &detail, kDetails, 3, kDetails[detail]))
        fps.detail = detail, changed = true;
    // The compound assignment evaluates the checkbox in every case. A short-circuiting "changed ||
    // ..." would skip drawing it on a frame in which an earlier control had changed.
    changed |= ImGui::Checkbox("Also draw it in screenshots", &fps.in_screenshots);
    // The controls above share one apply call, made only on a frame in which one of them changed.
    if (changed) apply_fps_settings(host, fps);
    const std::string key = hid::input_display_name(fps.key);
    ImGui::Text("Hotkey: %s", key.empty() ? "?" : key.c_str());
    ImGui::SameLine();
    if (ImGui::Button("Change##fps_key")) begin_fps_key_capture(host);
    // The prompt depends on the panel's capture flag, not on the button, because the button
    // reports a click for a single frame while the capture lasts longer.
    if (panel_state().capturing_fps_key) {
        ImGui::SameLine();
        ImGui::TextColored(kGrey(), "press a keyboard key...");
    }
}

void resolution_and_latency_sections() {
    hid::PlaySettings& s = panel_state().settings;
    separator_text("Resolution");
    // Zero and negative scales both mean automatic. Positive values are percentages of the game's
    // own size.
    bool automatic = s.display.render_scale <= 0;
    // The checkbox has already updated the local flag when the assignment runs. Turning automatic
    // off starts from 100 percent, since the stored 0 would be below the slider's range.
    if (mark(ImGui::Checkbox("Automatic render scale", &automatic)))
        s.display.render_scale = automatic ? 0 : 100;
    panel_restart_badge();
    help_tooltip("Auto renders at the size of the window (never below the game's own 1080p). Turn it off to "
                 "pick a percentage.");
    // Tests the updated local flag, so the slider appears or disappears in the same frame as the
    // click.
    if (!automatic) {
        mark(ImGui::SliderInt("Render scale", &s.display.render_scale, 25, 400, "%d%%"));
        panel_restart_badge();
        help_tooltip("The game's internal resolution as a percentage of its own size (100% = 1920 x 1080). "
                     "Above 100% renders more pixels "
                     "than the console did.");
    }
    separator_text("Low latency");
    static constexpr const char* kModes[] = {"Off", "Auto", "On", "Boost"};
    int mode = s.latency.mode < 4 ? s.latency.mode : -1;
    if (mark(pick("Mode##latency_mode", &mode, kModes, 4, mode >= 0 ? kModes[mode] : "Custom")))
        s.latency.mode = uint8_t(mode);
    panel_restart_badge();
    help_tooltip("Lowers the delay from input to picture with NVIDIA Reflex or AMD Anti-Lag 2, whichever the "
                 "GPU has; Boost asks Reflex for "
                 "its boost mode.");
    // For a negative value the format string has no number in it, so the slider reads "no limit"
    // rather than -1.
    mark(ImGui::SliderInt("Frames ahead##latency_ahead", &s.latency.frames_ahead, -1, 3,
                          s.latency.frames_ahead < 0 ? "no limit" : "%d"));
    panel_restart_badge();
    help_tooltip(
        "With the mode on, the game starts simulating a frame only when at most this many earlier frames are "
        "still on their way "
        "to the screen. 1 keeps the game's frame queue short; 0 is the shortest delay and costs frame rate.");
    mark(ImGui::Checkbox("Log timings##latency_log", &s.latency.log_timings));
    panel_restart_badge();
    help_tooltip("Writes one line of latency timings to the log every second.");
    LatencyStats l;
    // The statistics are used only when the call reports success; otherwise the text below
    // explains why there are no numbers.
    if (read_latency_stats(&l)) {
        const char* name = l.kind == 1   ? "NVIDIA Reflex (VK_NV_low_latency2)"
                           : l.kind == 2 ? "AMD Anti-Lag 2 (VK_AMD_anti_lag)"
                                         : "none";
        ImGui::Text(
            "%s: enabled %s, input to present %.2f ms, driver input to GPU end %.2f ms, sleep %.2f ms", name,
            l.active ? "yes" : "no", l.input_to_present_ms, l.input_to_gpu_end_ms, l.sleep_ms);
    } else
        ImGui::TextColored(
            kGrey(),
            "Not running: the renderer has not started its low-latency part yet, or the mode is off.");
}

// A nits slider: the raw value while dragging, the range's clamp when the edit ends.
void nits_slider(const char* label, double& field, int lo, int hi) {
    // The slider works on whole nits, while the setting is a double. The field is written only
    // when the slider moves, so a stored 203.4 is shown as 203 but keeps its fraction.
    int v = int(std::lround(field));
    // The slider runs from 0 rather than from lo, because 0 has to be reachable as the automatic
    // setting.
    if (ImGui::SliderInt(label, &v, 0, hi, v <= 0 ? "auto" : "%d nits")) {
        field = v;
        panel_state().dirty = true;
    }
    // This asks about the last drawn item, so it must directly follow the slider. With the peak
    // range of 200 to 10000, letting go at 120 stores 200, while 0 stays 0 and keeps the automatic
    // setting.
    if (ImGui::IsItemDeactivatedAfterEdit())
        field = field <= 0 ? 0 : std::clamp(field, double(lo), double(hi));
}

} // namespace

// Modes 0, 1 and 5 do not depend on the facts, the other known modes each need one of them, and an
// unknown mode is unavailable. The fact source is optional: without a callback, a
// default-constructed UpscalerFacts decides. Modes 3 and 6 share the same file check.
bool upscaler_available(int32_t mode) {
    const UpscalerFacts f = page_sources().upscaler_facts ? page_sources().upscaler_facts() : UpscalerFacts{};
    switch (mode) {
    case 0:
    case 1:
    case 5:
        return true;
    case 2:
        return f.fsr_dll;
    case 3:
    case 6:
        return f.dlss_files;
    case 4:
        return f.xess_library;
    default:
        return false;
    }
}

void draw_panel_display_page(play::UiHost& host, const play::UiStatus& status) {
    window_section(status);
    frame_rate_section(host, status);
    resolution_and_latency_sections();
    // These lines come from the status passed in, not from the panel's copy, so they can differ
    // from edits that have not been applied yet.
    separator_text("Live");
    ImGui::Text("Window: %s, present mode: %s", status.window_mode.c_str(), status.present_mode.c_str());
    ImGui::Text("Display %.2f Hz, window %d x %d, %.1f fps", double(status.refresh_hz), status.client_width,
                status.client_height, status.presented_fps);
}

// Works on the panel's copy and marks it dirty; the host argument is unused. The colour controls
// are the exception, as they also hand their values to the renderer at once.
void draw_panel_graphics_page(play::UiHost&) {
    PanelState& p = panel_state();
    hid::PlaySettings& s = p.settings;
    // Each bit enables a control that not every title supports: 1 field of view, 2 aspect ratio, 4
    // bloom, 8 chromatic aberration, 16 quality preset and view distance. Without glue the value
    // is 0 and all of these stay hidden.
    const uint64_t flags = title_profile().glue ? title_profile().glue->flags : 0;
    separator_text("HDR output");
    static constexpr const char* kModes[] = {"Off", "Auto", "On", "Native"};
    int mode = s.hdr.mode < 4 ? s.hdr.mode : -1;
    if (mark(pick("Mode##hdr_mode", &mode, kModes, 4, mode >= 0 ? kModes[mode] : "Custom")))
        s.hdr.mode = uint8_t(mode);
    panel_restart_badge();
    help_tooltip("Off keeps the SDR picture. Auto and On turn the game's SDR picture into HDR (Auto when the "
                 "display offers HDR, On always). "
                 "Native is the game's own HDR picture; it needs an HDR10 signal, else it works as On.");
    static constexpr const char* kFormats[] = {"Auto", "HDR10", "scRGB"};
    int format = s.hdr.format < 3 ? s.hdr.format : -1;
    if (mark(pick("Format##hdr_format", &format, kFormats, 3, format >= 0 ? kFormats[format] : "Custom")))
        s.hdr.format = uint8_t(format);
    panel_restart_badge();
    help_tooltip("The signal sent to the display: HDR10, or scRGB; Auto picks HDR10 when the display offers "
                 "it and scRGB otherwise.");
    nits_slider("Peak brightness##hdr_peak", s.hdr.peak_nits, 200, 10000);
    help_tooltip("How bright the brightest highlights get, in nits; auto reads the peak brightness the "
                 "display reports.");
    nits_slider("Paper white##hdr_paper", s.hdr.paper_white_nits, 80, 500);
    help_tooltip("The brightness of ordinary white in the game, in nits; auto follows the desktop's SDR "
                 "white when it reports one, else 203.");
    // ImGui's slider needs a float, but the setting is a double. It goes through a local copy that
    // is written back only on a change, so merely drawing the page does not round the stored
    // value. The other float sliders here follow the same pattern.
    float boost = float(s.hdr.highlight_boost);
    if (mark(ImGui::SliderFloat("Highlight boost", &boost, 0, 2, "%.2f"))) s.hdr.highlight_boost = boost;
    help_tooltip("0 keeps the game's SDR look up to its own white, 1 lets highlights reach the display's "
                 "peak, 2 pushes them further.");
    const gfx::OutputState o = gfx::get_output_state();
    ImGui::Text("HDR scene: %s, swapchain: %s, paper white %.0f nits, peak %.0f nits, peak ratio %.2f, "
                "display reports HDR: %s",
                o.scene_hdr ? "on" : "off", o.output_kind <= 2 ? gfx::output_kind_name(o.output_kind) : "?",
                double(o.paper_white_nits), double(o.peak_nits), double(o.peak_ratio),
                o.display_hdr_on ? "yes" : "no");

    separator_text("Picture");
    hid::PlaySettings::Display& d = s.display;
    if (flags & 2) {
        static constexpr double kAspects[] = {0, 16.0 / 9.0, 1.6, 7.0 / 3.0, 32.0 / 9.0};
        static constexpr const char* kNames[] = {"Auto", "16:9", "16:10", "21:9", "32:9", "Custom"};
        // Starts at "Custom" and moves to a listed ratio only on a match within 1e-6. A stored
        // 1.78 is about 0.002 away from 16:9, so it counts as custom.
        int a = 5;
        // The flag remembers that the user chose "Custom" even when the number equals a listed
        // ratio. Without it, choosing "Custom" at exactly 16:9 would match entry 1 again on the
        // next draw and the slider would vanish.
        if (!p.custom_aspect)
            for (int i = 0; i < 5; ++i)
                if (std::fabs(d.aspect - kAspects[i]) <= 1e-6) a = i;
        if (mark(pick("Aspect ratio", &a, kNames, 6, kNames[a]))) {
            p.custom_aspect = a == 5;
            // Choosing "Custom" keeps the present ratio as the starting point. Coming from "Auto"
            // the stored value is 0, which lies outside the slider's range of 1 to 5, so 16:9 is
            // used instead.
            if (a < 5)
                d.aspect = kAspects[a];
            else if (d.aspect <= 0)
                d.aspect = 16.0 / 9.0;
        }
        panel_restart_badge();
        // Uses the index after the pick, so the slider shows in the same frame in which "Custom"
        // is chosen.
        if (a == 5) {
            float v = float(d.aspect);
            if (mark(ImGui::SliderFloat("Custom aspect ratio", &v, 1, 5, "%.2f"))) d.aspect = v;
        }
    }
    ImGui::TextUnformatted("Fixed render size (0 = follow the window)");
    // The labels start with ## so that they give each field an ID without visible text, and the
    // zero steps remove the plus and minus buttons.
    auto size_field = [](const char* id, int32_t& v) {
        ImGui::SetNextItemWidth(7.5f * ImGui::GetFontSize());
        mark(ImGui::InputInt(id, &v, 0, 0));
        // Applied when the edit ends: 0 or less becomes 0 and follows the window, 100 becomes 320
        // and 20000 becomes 16384.
        if (ImGui::IsItemDeactivatedAfterEdit()) v = v <= 0 ? 0 : std::clamp(v, 320, 16384);
    };
    size_field("##render_w", d.render_width);
    ImGui::SameLine();
    ImGui::TextUnformatted("x");
    ImGui::SameLine();
    size_field("##render_h", d.render_height);
    panel_restart_badge();
    help_tooltip(
        "Renders at exactly this size instead of the window size times the render scale (Display page).");
    if (flags & 1) {
        float fov = float(d.fov_offset);
        if (mark(ImGui::SliderFloat("Field of view offset (degrees)", &fov, -30, 40, "%.1f")))
            d.fov_offset = fov;
        help_tooltip(
            "Degrees added to the vertical field of view of every game camera. 0 is the game's own.");
    }
    mark(ImGui::Checkbox("Dynamic resolution", &d.dynamic_resolution));
    help_tooltip("The game's own dynamic resolution: it lowers the render size when the GPU is late. Off "
                 "keeps the full size.");
    const bool quality = flags & 16;
    if (quality) {
        static constexpr const char* kPresets[] = {"Console", "High", "Ultra"};
        static constexpr const char* kValues[] = {"console", "high", "ultra"};
        // Any text other than the three presets gives -1 and shows as "Custom". This includes the
        // "custom" that the single controls below write.
        int q = d.quality_preset == "console" ? 0
                : d.quality_preset == "high"  ? 1
                : d.quality_preset == "ultra" ? 2
                                              : -1;
        if (pick("Quality preset", &q, kPresets, 3, q >= 0 ? kPresets[q] : "Custom")) {
            // The glue pointer is not null here, because bit 16 can only come from existing glue.
            // The function behind quality_preset must have exactly this signature and treat its
            // second argument as a hid::PlaySettings::Display; the cast and the void pointer hide
            // a mismatch from the compiler.
            auto fill = reinterpret_cast<bool (*)(const char*, void*)>(title_profile().glue->quality_preset);
            d.quality_preset = kValues[q];
            if (fill && fill(kValues[q], &d)) p.dirty = true;
        }
        help_tooltip("Sets the view distance, texture LOD bias and anisotropy together. Console is the "
                     "console's own picture.");
        float vd = float(d.view_distance);
        // The comma joins both assignments under the one if. Moving the slider renames the preset
        // to "custom", so the name no longer claims values that have been changed by hand.
        if (mark(ImGui::SliderFloat("View distance", &vd, 1, 4, "x%.2f")))
            d.view_distance = vd, d.quality_preset = "custom";
        help_tooltip(
            "Multiplies the camera's far clip: terrain and large scenery reach farther. 1 is the console's.");
    }
    static constexpr const char* kAniso[] = {"Game default", "2x", "4x", "8x", "16x"};
    static constexpr int32_t kAnisoValues[] = {0, 2, 4, 8, 16};
    // The loop starts at 1 because entry 0 is also the fallback. A stored value without an entry,
    // such as 3, shows as "Game default" but is not overwritten until an entry is picked.
    int an = 0;
    for (int i = 1; i < 5; ++i)
        if (d.anisotropy == kAnisoValues[i]) an = i;
    if (mark(pick("Texture anisotropy", &an, kAniso, 5, kAniso[an]))) {
        d.anisotropy = kAnisoValues[an];
        // The preset name is touched only for titles that offer presets.
        if (quality) d.quality_preset = "custom";
    }
    help_tooltip("Sharper textures at a slant. Game default keeps what the game asks for; the other entries "
                 "are a minimum on every "
                 "filtering sampler.");
    float lod = float(d.lod_bias);
    if (mark(ImGui::SliderFloat("Texture LOD bias", &lod, -2, 2, "%.2f"))) {
        d.lod_bias = lod;
        if (quality) d.quality_preset = "custom";
    }
    help_tooltip("Negative values pick sharper texture levels, positive values softer ones.");
    if (flags & 4) mark(ImGui::Checkbox("Bloom", &d.bloom));
    if (flags & 8) mark(ImGui::Checkbox("Chromatic aberration", &d.chromatic_aberration));

    separator_text("Colour");
    hid::PlaySettings::Picture& pic = s.picture;
    // Collects changes from the preset buttons and the sliders, so the renderer gets at most one
    // update per draw.
    bool colour = false;
    // Only names known to picture_preset_values may be passed, since the result is dereferenced
    // directly. The buttons run before the sliders are drawn, so the sliders show the new values
    // in the same frame.
    auto set = [&](const char* name) {
        const auto v = hid::picture_preset_values(name);
        pic.contrast = v->contrast, pic.saturation = v->saturation, pic.black = v->black,
        pic.gamma = v->gamma;
        colour = true;
    };
    if (ImGui::Button("Neutral##pic_neutral")) set("neutral");
    help_tooltip("The game's own picture, untouched.");
    ImGui::SameLine();
    if (ImGui::Button("Vivid##pic_vivid")) set("vivid");
    help_tooltip("A modest boost: contrast 1.10, saturation 1.15, black level -0.03.");
    struct Slider {
        const char* label;
        // A pointer to member lets one loop read and write whichever setting a row names, so a
        // further slider of this kind only needs another row in kSliders.
        double hid::PlaySettings::Picture::*field;
        float lo, hi;
        const char *format, *help;
    };
    static constexpr Slider kSliders[] = {
        {"Contrast##pic_contrast", &hid::PlaySettings::Picture::contrast, 0.5f, 1.5f, "%.2f",
         "Spreads the tones away from mid grey; 1 is the game's own."},
        {"Saturation##pic_saturation", &hid::PlaySettings::Picture::saturation, 0, 2, "%.2f",
         "Colour intensity; 0 is grey, 1 is the game's own."},
        {"Black level##pic_black", &hid::PlaySettings::Picture::black, -0.5f, 0.25f, "%.3f",
         "Below 0 pulls the darkest tones down to black (against a hazy, washed-out look); above 0 lifts "
         "them. White stays. 0 is the game's own."},
        {"Gamma##pic_gamma", &hid::PlaySettings::Picture::gamma, 0.5f, 2, "%.2f",
         "Mid-tone brightness: above 1 brightens, below 1 darkens. Black and white stay. 1 is the game's "
         "own."},
    };
    for (const Slider& sl : kSliders) {
        float v = float(pic.*sl.field);
        if (ImGui::SliderFloat(sl.label, &v, sl.lo, sl.hi, sl.format)) pic.*sl.field = v, colour = true;
        help_tooltip(sl.help);
    }
    // The four values go to the renderer together, straight away, so the picture follows the
    // slider during a drag. The dirty flag records that the panel's copy has changed as well.
    if (colour) {
        gfx::set_picture_settings(float(pic.contrast), float(pic.saturation), float(pic.black),
                                  float(pic.gamma));
        p.dirty = true;
    }
    // The comparison is exact, which works because 0 and 1 have exact floating-point forms. A
    // stored contrast of 1.001 displays as 1.00 but does not count as neutral.
    const bool neutral = pic.contrast == 1 && pic.saturation == 1 && pic.gamma == 1 && pic.black == 0;
    ImGui::TextColored(kGrey(), "%s",
                       neutral ? "Neutral: the picture is presented as the game drew it."
                               : "Applies live; Apply and save keeps it.");

    separator_text("GPU and shaders");
    static constexpr const char* kAstc[] = {"Fast", "High (sharper, built in the background)",
                                            "Uncompressed (lots of video memory)"};
    static constexpr const char* kAstcValues[] = {"fast", "high", "uncompressed"};
    // Text that is neither "fast" nor "uncompressed" selects entry 1, "High". The stored text
    // itself changes only when another entry is picked.
    int aq = d.astc_quality == "fast" ? 0 : d.astc_quality == "uncompressed" ? 2 : 1;
    if (mark(pick("Texture compression quality", &aq, kAstc, 3, kAstc[aq]))) d.astc_quality = kAstcValues[aq];
    panel_restart_badge();
    help_tooltip("The game's textures are ASTC, which this GPU cannot sample, so they are converted. Fast: "
                 "the quick BC7 conversion. High: "
                 "the same at first, then a background thread re-encodes each texture slowly into the "
                 "texture cache. Uncompressed: RGBA8, "
                 "4 times the video memory of BC7. [gfx] astc_quality in the ini wins over this.");
    static constexpr const char* kBc[] = {"Automatic (compact on GPUs under 7 GB)",
                                          "Off (BC7 for every texture)", "Compact (BC1 for opaque textures)"};
    static constexpr const char* kBcValues[] = {"auto", "off", "bc1"};
    // Here the fallback is entry 0, so an unrecognised text shows as "Automatic". The value table
    // must keep the order of the labels.
    int bc = d.astc_bc == "off" ? 1 : d.astc_bc == "bc1" ? 2 : 0;
    if (mark(pick("Compact textures", &bc, kBc, 3, kBc[bc]))) d.astc_bc = kBcValues[bc];
    panel_restart_badge();
    help_tooltip("Compact stores the converted textures that have no transparency as BC1, half the video "
                 "memory of BC7, at the cost of some "
                 "banding in smooth gradients. [gfx] astc_bc in the ini wins over this.");
    mark(ImGui::Checkbox("Faster GPU memory (uses more video memory)", &d.fast_gpu_memory));
    panel_restart_badge();
    help_tooltip("Keeps device-local copies of the memory the draws read: faster, costs up to 2 GiB of video "
                 "memory. [nvn] pool_mirror in "
                 "the ini wins over this.");
    mark(ImGui::Checkbox("Fewer GPU pipeline waits", &d.fewer_gpu_waits));
    panel_restart_badge();
    help_tooltip("No full barrier after render passes that only wrote their own targets. [nvn] pass_barriers "
                 "in the ini wins over this.");
    mark(ImGui::Checkbox("Prepare shaders ahead (pipeline prewarm)", &d.shader_prewarm));
    panel_restart_badge();
    help_tooltip("Builds the pipelines that earlier runs recorded when the game loads a program, on "
                 "background threads, so draws do not "
                 "stall on a first compile. [nvn] prewarm in the ini wins over this.");
    // The count is read once into a local, so the test and the printed number agree even if builds
    // finish in the meantime.
    const int32_t pending = gfx::shader_builds_pending();
    if (pending > 0)
        ImGui::TextColored(kGrey(), "Preparing shaders: %d left", pending);
    else
        ImGui::TextColored(kGrey(), "No shaders waiting to be prepared");
}

} // namespace zelk::ui
