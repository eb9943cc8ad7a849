// The Display tab and the Graphics preset row.
#include <cstdio>
#include <string>

#include <imgui.h>

#include "core/config.h"
#include "core/log.h"
#include "hid/input_names.h"
#include "hid/play_settings.h"
#include "play/host_displays.h"
#include "play/host_interfaces.h"
#include "ui/menu_pages.h"
#include "ui/menu_text.h"
#include "ui/page_sources.h"
#include "ui/page_values.h"
#include "ui/page_widgets.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::ui {

namespace {

// Draws the window, scaling and frame rate counter settings, and separately the graphics preset
// row. draw_window_page edits the shared working settings and hands them to the host after each
// change. The preset row instead saves seven tracked ini keys and then triggers one live update.
// No preset name is stored among those keys: preset_match works out which preset the current
// values amount to. The monitor names come from a static cache that is refilled at most every two
// seconds.
struct DisplayNames {
    std::vector<std::string> names;
    // Far in the past, so the first request passes the two-second test and fills the list.
    double refreshed = -1e9;
};
DisplayNames& display_names() {
    static DisplayNames d;
    return d;
}

// The values belong to kPresetKeys by position alone, so values[1] is the shadow_size of each
// preset.
struct Preset {
    const char* name;
    const char* values[7];
};
// The order is relied on in two more places: the value lists of kPresets, and rows[1] in
// draw_graphics_preset_row, which has to remain shadow_size.
constexpr const char* kPresetKeys[7] = {"render_ratio",      "shadow_size",  "quality",       "reflections",
                                        "ambient_occlusion", "crowd_detail", "scenery_detail"};
// The position is the preset's number: preset_match returns it, and the preset row uses it for
// kNames and to pick the values to save.
constexpr Preset kPresets[4] = {
    {"Low", {"0.5", "1024", "handheld", "reduced", "0", "reduced", "reduced"}},
    {"Medium", {"0", "0", "console", "full", "1", "full", "full"}},
    {"High", {"0.67", "4096", "docked", "full", "1", "full", "full"}},
    {"Ultra", {"1.0", "8192", "docked", "full", "1", "full", "full"}},
};

// Without the port layer's match the preset is read from the seven keys themselves.
uint8_t preset_match() {
    // A function set in page_sources answers alone, and the comparison below is then not reached.
    // The preset row reads 0 to 3 as a preset and higher numbers as none.
    if (auto& fn = page_sources().graphics_preset_match) return fn();
    for (uint8_t p = 0; p < 4; ++p) {
        bool all = true;
        // Stops at the first key that differs, since one is enough to rule the preset out.
        for (int k = 0; k < 7 && all; ++k) {
            const TrackedKey* row = find_tracked_key("qorn", kPresetKeys[k]);
            // Both sides are normalized for the key's kind, so they are compared in the same form
            // and not as raw text. A key that is not set counts with its default.
            all = normalize_setting_value(int(row->kind), get_string("qorn", kPresetKeys[k], row->def)) ==
                  normalize_setting_value(int(row->kind), kPresets[p].values[k]);
        }
        if (all) return p;
    }
    // Lies outside the four presets, and the preset row turns it into -1 for "Custom".
    return 255;
}

} // namespace

// now is in seconds. The result refers to the cache itself, which a later call clears and refills,
// so pointers to its strings must not be kept from one frame to the next.
const std::vector<std::string>& refresh_display_names(double now) {
    DisplayNames& d = display_names();
    if (now - d.refreshed >= 2.0) {
        d.refreshed = now;
        d.names.clear();
        for (const play::HostDisplay& h : play::host_displays())
            d.names.push_back(h.name);
    }
    return d.names;
}

// Writes a label such as "2: Name (2560x1440 @ 144 Hz)" for display n, counted from 1. A number
// without a display gives an empty text and false; a null buffer or a length of 0 or less gives
// false with nothing written. A label that is too long is cut to fit length, ending zero included,
// and still returns true.
bool monitor_label(int n, char* buffer, int length) {
    if (!buffer || length <= 0) return false;
    const std::vector<play::HostDisplay> displays = play::host_displays();
    if (n < 1 || n > int(displays.size())) {
        buffer[0] = 0;
        return false;
    }
    const play::HostDisplay& d = displays[size_t(n - 1)];
    const char* name = d.name.empty() ? "Display" : d.name.c_str();
    // Size and rate are printed only when the display reports a mode. The rate is rounded to a
    // whole number, so 59.94 shows as 60.
    if (d.has_mode)
        std::snprintf(buffer, size_t(length), "%d: %s (%dx%d @ %.0f Hz)", n, name, d.width, d.height,
                      double(d.refresh_hz));
    else
        std::snprintf(buffer, size_t(length), "%d: %s", n, name);
    return true;
}

void draw_window_page(play::UiHost& host, const play::UiStatus& status) {
    hid::PlaySettings& w = working_settings();
    auto apply = [&] { host.apply_settings(w); };
    section_heading("Window");
    if (begin_rows_table("win")) {
        static constexpr const char* kModes[] = {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"};
        // Parallel to kModes: the settings store the word, so index 1 shows "Borderless
        // fullscreen" and saves "borderless".
        static constexpr const char* kModeValues[] = {"windowed", "borderless", "exclusive"};
        row_label("Window mode", 0,
                  "Borderless fullscreen keeps the desktop resolution and switches at once; exclusive takes "
                  "over the display. Alt+Enter "
                  "flips windowed and fullscreen.");
        int mode = window_mode_index(w.display.window_mode);
        if (choice_row("##wm", &mode, kModes, 3, "Windowed")) {
            w.display.window_mode = kModeValues[mode];
            apply();
        }
        const std::vector<std::string>& names = refresh_display_names(ImGui::GetTime());
        // Automatic takes index 0, so the first display stands at index 1. The chosen index can
        // thus be stored as the monitor number unchanged, with the same count from 1 as in
        // monitor_label.
        std::vector<std::string> labels{menu_text("Automatic (where the window is)")};
        labels.insert(labels.end(), names.begin(), names.end());
        // Filled only after labels is complete. A vector that grows moves its strings, and
        // pointers taken earlier could then point to freed memory.
        std::vector<const char*> ptrs;
        for (const std::string& l : labels)
            ptrs.push_back(l.c_str());
        row_label("Monitor", 0, "The display the window moves to; the fullscreen modes use it.");
        int mon = monitor_index(w.display.monitor, int(names.size()));
        if (choice_row("##mon", &mon, ptrs.data(), int(ptrs.size()), "Not connected")) {
            w.display.monitor = mon;
            apply();
        }
        static constexpr const char* kSizes[] = {"1280 x 720", "1600 x 900", "1920 x 1080", "2560 x 1440",
                                                 "3840 x 2160"};
        row_label("Window size", 0,
                  "The client size in windowed mode. It changes at once while windowed; in fullscreen it is "
                  "the size the window goes back to.");
        int size = window_size_index(w.display.width, w.display.height);
        // Holds the actual size as text for a window that matches no entry, for example "1000 x
        // 700", where other rows pass a fixed word.
        char own[32];
        std::snprintf(own, sizeof own, "%d x %d", w.display.width, w.display.height);
        // The index picks the text from kSizes and the pixels from kWindowSizeList, so both lists
        // need the same order and kWindowSizes entries each.
        if (choice_row("##ws", &size, kSizes, kWindowSizes, own, true)) {
            w.display.width = kWindowSizeList[size][0];
            w.display.height = kWindowSizeList[size][1];
            apply();
        }
        row_label("Keep 16:9, letterbox the rest", 0, "Off stretches the picture to the window.");
        if (checkbox_row("##ka", &w.display.keep_aspect)) apply();
        ImGui::EndTable();
    }
    // Shows what the window really has, taken from status, next to what the rows above ask for.
    // The two can differ.
    ImGui::Text(menu_text("Now: %s, %d x %d, %.2f Hz display, present mode %s"), status.window_mode.c_str(),
                status.client_width, status.client_height, double(status.refresh_hz),
                status.present_mode.c_str());

    section_heading("Scaling to the window");
    // Kept outside the table's block because the warning after it needs the index too.
    int filter = filter_index(w.upscale.mode);
    if (begin_rows_table("scale")) {
        static constexpr const char* kFilters[] = {"Bilinear (plain)", "FSR 1 (AMD, sharpened)",
                                                   "NIS (NVIDIA Image Scaling)"};
        // The stored modes are not consecutive: index 2, NIS, is saved as 5. The list therefore
        // cannot be saved by index, and filter_index does the way back.
        static constexpr uint8_t kCodes[] = {0, 1, 5};
        row_label("Filter", 0,
                  "How the game's output (Graphics > Output size) is scaled to the window when they differ. "
                  "FSR 1 and NIS sharpen while "
                  "they enlarge; a smaller window is always averaged.");
        if (choice_row("##flt", &filter, kFilters, 3, "Other (set in controls.ini)")) {
            w.upscale.mode = kCodes[filter];
            apply();
        }
        // Tested after a new choice has been stored, so the Sharpness row appears or goes in the
        // same frame.
        if (w.upscale.mode == 1 || w.upscale.mode == 5) {
            row_label("Sharpness", 0, "1 is the sharpest.");
            if (slider_row("##shp", &w.upscale.sharpness, 0, 1, 0.05, "%.2f")) apply();
        }
        ImGui::EndTable();
    }
    // A negative index means that the stored mode is none of the three in kCodes.
    if (filter < 0)
        warning_line("The temporal mode in controls.ini is not used here: the game upscales its own scene "
                     "(Upscaler, below).");

    section_heading("Frame rate counter");
    if (begin_rows_table("fps")) {
        static constexpr const char* kCorners[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
        static constexpr const char* kDetails[] = {"Frame rate", "Frame rate and frame time",
                                                   "Plus 1% low and the worst frame"};
        row_label("Show the counter", 0,
                  "A small frame rate counter in a corner. The hotkey flips it in the game.");
        if (checkbox_row("##show", &w.fps.show)) apply();
        row_label("Corner", 0, nullptr);
        int corner = w.fps.corner < 4 ? int(w.fps.corner) : -1;
        if (choice_row("##corner", &corner, kCorners, 4, "Custom")) {
            w.fps.corner = uint8_t(corner);
            apply();
        }
        row_label("Detail", 0, nullptr);
        // Clamped, unlike the corner above, so an out-of-range 7 shows as the last entry instead
        // of "Custom". The stored value changes only with a new choice.
        int detail = std::clamp(w.fps.detail, 0, 2);
        if (choice_row("##detail", &detail, kDetails, 3, "Custom")) {
            w.fps.detail = detail;
            apply();
        }
        row_label("Also in screenshots", 0, "Screenshots leave the counter out unless this is on.");
        if (checkbox_row("##shots", &w.fps.in_screenshots)) apply();
        row_label("Hotkey", 2, "[fps] key in controls.ini.");
        const std::string key = hid::input_display_name(w.fps.key);
        ImGui::TextUnformatted(key.empty() ? menu_text("none") : key.c_str());
        after_row();
        ImGui::EndTable();
    }
}

// Draws one row into a table that the caller has already begun. After a choice it saves the seven
// keys, runs the live update, logs the values and sets the message, in that order.
void draw_graphics_preset_row() {
    const TrackedKey* rows[7];
    for (int k = 0; k < 7; ++k)
        rows[k] = find_tracked_key("qorn", kPresetKeys[k]);
    row_label("Graphics preset", 0,
              "Sets Render scale, Shadow resolution, Quality and the four detail rows below together. Low: "
              "50% render, 1024 shadows, "
              "handheld effects, reduced reflections, no ambient occlusion, simpler crowds and scenery (the "
              "detail rows apply at the next "
              "start). Medium: the console's picture (the defaults). High: 67% render, 4096 shadows, docked "
              "effects. Ultra: native render "
              "(DLAA), 8192 shadows, docked effects. Changing one of them afterwards shows Custom. Output "
              "size and the upscaler are not "
              "touched.");
    // One key set by the environment is enough to leave the row without a choice, as a preset
    // could then take effect only in part.
    for (const TrackedKey* row : rows)
        if (env_override_text(*row)) return;
    static constexpr const char* kNames[] = {"Low", "Medium", "High", "Ultra"};
    const uint8_t match = preset_match();
    int index = match < 4 ? int(match) : -1;
    // The lines below run only after a new choice and need an index from 0 to 3; the -1 for
    // "Custom" must not reach kPresets.
    if (!choice_row("##preset", &index, kNames, 4, "Custom")) return;
    const Preset& p = kPresets[index];
    bool all_saved = true;
    // The save stands to the left of && so that it runs for each key. The other way round, the
    // first failure would skip the remaining saves.
    for (int k = 0; k < 7; ++k)
        all_saved = save_tracked_key(*rows[k], p.values[k], false) && all_saved;
    // Called once, after the loop, so the update starts when the whole set has been through its
    // saves. Without the source, shadow_size's own live operation is run.
    if (auto& fn = page_sources().live_render_size)
        fn(1);
    else
        run_live_op(*rows[1]);
    log_message(LOG_INFO, "menu",
                "graphics preset %s: render_ratio %s, shadow_size %s, quality %s, reflections %s, "
                "ambient_occlusion %s, crowd_detail %s, "
                "scenery_detail %s",
                p.name, p.values[0], p.values[1], p.values[2], p.values[3], p.values[4], p.values[5],
                p.values[6]);
    // A failed save keeps its red message (and its 8 s): the preset did not fully apply.
    if (!all_saved) return;
    // One message names the whole preset, in the row_state shared with the other rows, and ends
    // after 4 seconds.
    RowState& st = row_state();
    st.save_message = std::string(menu_text("Graphics preset")) + ": " + menu_text(p.name);
    st.save_error = false;
    st.save_until = ImGui::GetTime() + 4.0;
}

} // namespace zelk::ui
