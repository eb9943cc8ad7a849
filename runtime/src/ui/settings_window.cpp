/*
 * Draws the tabbed settings window and the quit prompt with ImGui, one call of
 * draw_settings_window per frame. A gap in the frame count marks an opening, and only then is it
 * decided whether the prompt or the tabs show. The tabs draw pages registered through
 * set_menu_page, the code mods' panels, and the frame-rate page built here. Edits go into a
 * working copy that is handed to the host or, for tracked INI keys, through save_tracked_key. The
 * copy taken at the first draw is what the footer compares against to list changes that wait for a
 * restart. Page and footer share RowState, so the page has to be drawn before the footer.
 */
#include "ui/settings_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/overlay/overlay.h"
#include "hid/play_settings.h"
#include "play/host_interfaces.h"
#include "play/process_end.h"
#include "services/mods/mod_panels.h"
#include "ui/imgui_compat.h"
#include "ui/menu_language.h"
#include "ui/menu_text.h"
#include "ui/mod_ui_table.h"
#include "ui/setting_rows.h"

namespace zelk::ui {

namespace {

// A tab's number is its position in kTabLabels, its case in draw_tab and part of its ImGui ID, so
// all of these must change together when a tab is added or moved. next_tab also wraps by kTabs and
// skips kModsTab.
constexpr int32_t kTabs = 8, kModsTab = 6;
constexpr const char* kTabLabels[kTabs] = {"Display",  "Graphics", "Frame rate", "Audio",
                                           "Controls", "Game",     "Mods",       "Debug"};
const ImVec4 kHeading(0.42f, 0.78f, 0.96f, 1.0f);
const ImVec4 kWarning(1.0f, 0.66f, 0.26f, 1.0f);
const ImVec4 kSaved(0.55f, 0.86f, 0.55f, 1.0f);
const ImVec4 kError(1.0f, 0.42f, 0.38f, 1.0f);

struct WindowState {
    // Turns true at the first draw, which takes the start snapshot exactly once.
    bool started = false;
    // The tab to force open in the next tab bar, or -1 for none. It is reset after the bar is
    // drawn.
    int32_t select_tab = -1;
    // The frame of the last draw. -100 can't be the frame before the first one, so the first draw
    // counts as an opening.
    int32_t last_frame = -100;
    // Whether a widget was active or a popup open at the end of the last frame. Close presses are
    // then ignored for one frame.
    bool block_close = false;
    bool window_placed = false;
    // Slow stick movement needs the fraction: at a deflection of 0.25 the speed is about 5.5
    // pixels a second at scale 1, less than a tenth of a pixel per frame at 60 fps, which rounding
    // would swallow every frame.
    float pos_x = 0, pos_y = 0; // the position kept to the sub-pixel (ImGui rounds its own)
    // working is refreshed from the host while no widget is active; started_settings is written
    // once, at the first draw, and must stay untouched for the restart notes to be right.
    hid::PlaySettings working, started_settings;
    // On ImGui's clock in seconds: a click on the quit button before this time ends the game.
    double quit_armed_until = 0;
    bool prompt_showing = false;
    double prompt_opened_at = 0;
    uint32_t logged_nav = 0;
    bool logged_popup = false;
    // -1 until the setting has been read, then 0 or 1.
    int debug_nav = -1;
};
WindowState& state() {
    static WindowState s;
    return s;
}
// Time of the last prompt request in milliseconds, 0 for none. It is atomic so that the request
// may come from a thread other than the drawing one.
std::atomic<uint64_t> g_quit_prompt_time{0};

// The slots live in a function-local static, so they are built at first use and a page can be
// registered even during static initialisation. MenuPage::Count is the array size and not a valid
// argument.
std::function<void(play::UiHost&, gfx::Overlay&)>& page_slot(MenuPage page) {
    static std::function<void(play::UiHost&, gfx::Overlay&)> pages[size_t(MenuPage::Count)];
    return pages[size_t(page)];
}

void draw_page(MenuPage page, play::UiHost& host, gfx::Overlay& overlay) {
    auto& fn = page_slot(page);
    if (fn)
        fn(host, overlay);
    else
        ImGui::TextDisabled("%s", menu_text("This page is not part of this build yet."));
}

// The false turns off key repeat, so holding Escape counts as a single press.
bool pressed_close() {
    return pad_pressed(PadPress::Cancel) ||
           ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Escape], false);
}

// Sizes in this window are written for a 16 pixel font; a 24 pixel font gives 1.5 and enlarges
// padding, rounding and limits alike.
float scale() {
    return ImGui::GetFontSize() / 16.0f;
}

// Declared apart from its body to carry the attribute that lets the compiler check the arguments
// against the format.
void warning_text(const char* format, ...) IM_FMTARGS(1);
void warning_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ImGui::PushStyleColor(ImGuiCol_Text, kWarning);
    ImGui::TextWrappedV(format, args);
    ImGui::PopStyleColor();
    va_end(args);
}

// The lookup result is dereferenced directly, so the section and key must be a pair in the tracked
// key table.
const TrackedKey& tracked(const char* section, const char* key) {
    return *find_tracked_key(section, key);
}

struct ClockView {
    bool valid = false;
    double ratio = 0;
    int newest = 0, target = 0, display = 0;
    double last_step = 0;
    bool at60 = false, at120 = false, at240 = false;
};

// The game-clock report of the port layer is not connected yet: the rates come from the
// published step alone.
ClockView clock_view() {
    return ClockView{};
}

// The clamp keeps the lookup inside the array: -1 gives the label for 30 and 5 the one for 120.
const char* rate_label(int index) {
    static constexpr const char* labels[] = {"30 (the game's own)", "60", "120"};
    return labels[std::clamp(index, 0, 2)];
}

// The gameplay rate is spread over three on/off keys in the INI, while vsync, frame limit and
// latency are fields of the working copy. The first kind is saved by save_tracked_key, the second
// by passing the whole copy to the host.
void draw_frame_rate_tab(play::UiHost& host, gfx::Overlay&, const play::UiStatus& status) {
    WindowState& st = state();
    const ClockView clock = clock_view();
    section_heading("The game's frame rate");
    ImGui::TextWrapped("%s", menu_text("The game steps its world by its own frame rate. A change applies at "
                                       "once in gameplay, else from the next "
                                       "gameplay scene."));
    const TrackedKey &fps60 = tracked("qorn", "fps60"), &fps120 = tracked("qorn", "fps120"),
                     &fps240 = tracked("qorn", "fps240");
    if (begin_rows_table("game")) {
        row_label("Gameplay frame rate", 0,
                  "30 is the game's own. 60 runs gameplay at 60 at the right speed. 120 needs a frame limit "
                  "of 120 or more and a fast PC. "
                  "Frame-rate fixes below keep frame-counted effects at their 30 fps speed.");
        // The source may be null, so it is tested before the compare. If one of the three rate
        // keys comes from the environment, text replaces the choice.
        auto from_env = [](const TrackedKey& k) {
            const char* s = setting_source(k.section, k.key);
            return s && !std::strcmp(s, "env");
        };
        if (from_env(fps60) || from_env(fps120) || from_env(fps240)) {
            ImGui::Text(menu_text("set by the environment (%s / %s)"), env_name_for("qorn", "fps60").c_str(),
                        env_name_for("qorn", "fps120").c_str());
        } else {
            static constexpr const char* labels[] = {"30 (the game's own)", "60", "120"};
            // The highest key that is on wins: with fps60 and fps120 both on the row shows 120.
            // fps240 has no entry of its own, so it gives -1 and the row shows "Custom".
            int index = tracked_is_on(fps240) ? -1 : tracked_is_on(fps120) ? 2 : tracked_is_on(fps60) ? 1 : 0;
            if (choice_row("##rate", &index, labels, 3, "Custom")) {
                // fps240 has to go off first, because it outranks the other two and the row would
                // go back to "Custom" on the next frame.
                if (tracked_is_on(fps240)) save_tracked_key(fps240, "0", true);
                if (index == 2) {
                    // fps60 is left as it is here, since fps120 outranks it.
                    save_tracked_key(fps120, "1", true);
                } else {
                    // Going from 120 to 30 writes fps60 as 0 and then fps120 as 0; going from 120
                    // to 60 writes 1 and 0. Without the second save the row would still read 120.
                    save_tracked_key(fps60, index == 1 ? "1" : "0", true);
                    if (tracked_is_on(fps120)) save_tracked_key(fps120, "0", true);
                }
            }
            if (!clock.at240) {
                const int running = clock.at120 ? 2 : clock.at60 ? 1 : 0;
                if (running != index)
                    warning_text(menu_text("Applies on restart (running: %s)"),
                                 menu_text(rate_label(running)));
            }
        }
        // Labels and values pair up by position, and the count passed below must match both
        // arrays.
        static constexpr const char* smooth_labels[] = {"Auto (on at 60 and 120)", "On", "Off"};
        static constexpr const char* smooth_values[] = {"auto", "1", "0"};
        tracked_choice_row(tracked("qorn", "smooth_step"), "Smooth time step",
                           "Keeps the game clock exact when frames are uneven: the game's step plus a "
                           "quarter of the time it still owes.",
                           smooth_labels, smooth_values, 3, "Custom (set in the ini)");
        static constexpr const char* fix_labels[] = {"On", "Off"};
        static constexpr const char* fix_values[] = {"1", "0"};
        tracked_choice_row(tracked("qorn", "frame_fixes"), "Frame-rate fixes",
                           "At 60 and 120 fps: physics, capes and hair, cutscene shakes, map markers, menu "
                           "animations and dialogue typing "
                           "that count frames move at their 30 fps speed. [qorn] frame_fixes_skip in the ini "
                           "turns single groups off.",
                           fix_labels, fix_values, 2, "Custom (set in the ini)");
        ImGui::EndTable();
    }
    if (clock.valid)
        ImGui::Text(menu_text("Game clock %.3fx real time over %d s (1.000 is right), target %d fps, display "
                              "rate %d, step %.2f frames"),
                    clock.ratio, clock.newest, clock.target, clock.display, clock.last_step);
    else
        ImGui::TextUnformatted(menu_text("Game clock: not running yet (title or loading)"));

    section_heading("Presentation");
    const int rate = clock.at240 ? 240 : clock.at120 ? 120 : clock.at60 ? 60 : 0;
    if (begin_rows_table("pres")) {
        row_label("Vsync", 0,
                  "Off: no forced vsync, the lowest latency; works with G-Sync / FreeSync and the frame "
                  "limit. On: the display paces.");
        if (checkbox_row("##vs", &st.working.display.vsync)) host.apply_settings(st.working);
        row_label(
            "Frame limit", 0,
            "Refresh rate follows the display. The game's own pace (30 / 60 / 120) still holds under it.");
        // -1 follows the display's refresh rate and 0 means no limit; the rest are frames per
        // second.
        static constexpr int caps[] = {-1, 0, 30, 60, 72, 90, 120, 144, 165, 240};
        // The labels point into these buffers, so they must live until choice_row has returned.
        char texts[std::size(caps)][24];
        const char* labels[std::size(caps)];
        auto cap_label = [](int v, char* out, size_t n) {
            if (v == -1)
                std::snprintf(out, n, "%s", menu_text("Refresh rate"));
            else if (v == 0)
                std::snprintf(out, n, "%s", menu_text("Unlimited"));
            else
                std::snprintf(out, n, menu_text("%d fps"), v);
        };
        // Stays -1 if the saved limit is not in the list. A limit of 100 from the settings file
        // then shows as "100 fps" through the text made in own, and is not replaced until the
        // player picks an entry.
        int index = -1;
        for (size_t i = 0; i < std::size(caps); ++i) {
            cap_label(caps[i], texts[i], sizeof texts[i]);
            labels[i] = texts[i];
            if (caps[i] == st.working.display.fps_limit) index = int(i);
        }
        char own[24];
        cap_label(st.working.display.fps_limit, own, sizeof own);
        if (choice_row("##cap", &index, labels, int(std::size(caps)), own, true)) {
            // index may have been -1 before the call, so the list is read only after choice_row
            // has reported a pick.
            st.working.display.fps_limit = caps[index];
            host.apply_settings(st.working);
        }
        const int limit = st.working.display.fps_limit;
        // limit >= 1 leaves out -1 and 0, which are modes and not frame counts.
        if (rate && limit >= 1 && limit < rate)
            warning_text(menu_text("%d fps gameplay raises this limit to %d fps while it is on (the setting "
                                   "itself stays %d)."),
                         rate, rate, limit);
        row_label(
            "Low latency", 1,
            "NVIDIA Reflex or AMD Anti-Lag 2, whichever the GPU has. Keep it off with frame generation.");
        static constexpr const char* lat[] = {"Off", "Auto", "On", "Boost"};
        // A mode above 3 has no label, so it maps to -1 and shows as "Custom" instead of reading
        // past the array.
        int li = st.working.latency.mode <= 3 ? int(st.working.latency.mode) : -1;
        if (choice_row("##lat", &li, lat, 4, "Custom")) {
            st.working.latency.mode = uint8_t(li);
            host.apply_settings(st.working);
        }
        // Compared with the snapshot from the first draw, so the note goes away when the player
        // returns to the old mode.
        if (st.working.latency.mode != st.started_settings.latency.mode)
            warning_text(menu_text("Applies on restart (running: %s)"),
                         st.started_settings.latency.mode <= 3
                             ? menu_text(lat[st.started_settings.latency.mode])
                             : menu_text("Custom"));
        ImGui::EndTable();
    }
    ImGui::Text(menu_text("Now: %.1f fps presented; frame limit %.1f, pacing to %.1f fps (the lower of the "
                          "limit and the game's rate); present mode %s"),
                status.presented_fps, 0.0, 0.0, status.present_mode.c_str());
}

// The case numbers are positions in kTabLabels; the default takes the last one, Debug.
void draw_tab(int32_t tab, play::UiHost& host, gfx::Overlay& overlay, const play::UiStatus& status) {
    switch (tab) {
    case 0:
        draw_page(MenuPage::Display, host, overlay);
        break;
    case 1:
        draw_page(MenuPage::Graphics, host, overlay);
        break;
    case 2:
        draw_frame_rate_tab(host, overlay, status);
        break;
    case 3:
        draw_page(MenuPage::Audio, host, overlay);
        break;
    case 4:
        draw_page(MenuPage::Controls, host, overlay);
        break;
    case 5:
        draw_page(MenuPage::Game, host, overlay);
        break;
    case 6:
        ImGui::TextUnformatted(menu_text("Code mods' own settings. Changes apply at once."));
        ImGui::Spacing();
        // Overrides the full-width items set for the page: ImGui puts a widget's label to its
        // right, and the remaining 45 percent leaves room for it.
        ImGui::PushItemWidth(ImGui::GetContentRegionAvail().x * 0.55f);
        draw_code_mod_panels();
        ImGui::PopItemWidth();
        break;
    default:
        draw_page(MenuPage::Debug, host, overlay);
        break;
    }
}

// Rebuilt every frame from two sources: the tracked INI keys, and those fields of the host's
// settings that differ from the first-draw snapshot. Setting a value back therefore removes its
// entry.
void restart_list(std::string& list) {
    const WindowState& st = state();
    size_t count = 0;
    const TrackedKey* rows = tracked_keys(&count);
    for (size_t i = 0; i < count; ++i)
        if (changed_since_start(rows[i])) append_listed(list, menu_text(rows[i].label));
    const auto &w = st.working, &s = st.started_settings;
    if (w.hdr.mode != s.hdr.mode) append_listed(list, menu_text("HDR output"));
    if (w.hdr.format != s.hdr.format) append_listed(list, menu_text("HDR signal"));
    if (w.latency.mode != s.latency.mode) append_listed(list, menu_text("low latency"));
    if (w.latency.log_timings != s.latency.log_timings) append_listed(list, menu_text("latency log"));
    if (w.audio.device != s.audio.device) append_listed(list, menu_text("audio device"));
}

// The status line shows one thing at a time: a fresh save message first, then the pending restart
// list, and the file paths if there is neither.
void draw_footer(play::UiHost& host, gfx::Overlay& overlay) {
    WindowState& st = state();
    RowState& rows = row_state();
    ImGui::Separator();
    ImGui::TextWrapped("%s", rows.help_line.empty()
                                 ? menu_text("Changes apply at once and are saved. Rows marked restart apply "
                                             "when the game starts again.")
                                 : rows.help_line.c_str());
    std::string list;
    restart_list(list);
    const double now = ImGui::GetTime();
    if (rows.save_until > now && !rows.save_message.empty())
        ImGui::TextColored(rows.save_error ? kError : kSaved, "%s", rows.save_message.c_str());
    else if (!list.empty())
        ImGui::TextColored(kWarning, menu_text("Restart the game to apply: %s"), list.c_str());
    else
        ImGui::Text(menu_text("Saved to %s and %s"), ini_path_in_use().c_str(), host.settings_path().c_str());
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* armed = menu_text("Click again to quit");
    const char* quit = menu_text("Quit game");
    const char* close = menu_text("Close");
    // Sized for the longer of the two texts, so the button keeps its width when it becomes armed
    // and Close does not shift under the pointer.
    const float quit_w =
        std::max(ImGui::CalcTextSize(armed).x, ImGui::CalcTextSize(quit).x) + 6 * style.FramePadding.x;
    const float close_w = ImGui::CalcTextSize(close).x + 6 * style.FramePadding.x;
    ImGui::SameLine();
    const float right = ImGui::GetWindowContentRegionMax().x;
    // Aligns both buttons to the right edge, but never moves the cursor back over the status text
    // when that is long.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - quit_w - close_w - style.ItemSpacing.x));
    char label[96];
    // ImGui takes the ID from the part starting at ###, so the button stays the same item, and
    // keeps its focus, when its text changes.
    std::snprintf(label, sizeof label, "%s###qorn_quit", now < st.quit_armed_until ? armed : quit);
    if (ImGui::Button(label, ImVec2(quit_w, 0))) {
        // The first click only arms the button for four seconds: clicked at 10.0, a second click
        // before 14.0 ends the process. A later click arms it again.
        if (now < st.quit_armed_until) play::end_process(0, "pass", "quit from the F1 menu");
        st.quit_armed_until = now + 4.0;
    }
    ImGui::SameLine();
    if (ImGui::Button(close, ImVec2(close_w, 0))) close_settings_window(overlay);
}

// Takes the place of the whole settings window while prompt_showing is set. No, Cancel and Escape
// clear that flag and ask the overlay to close; Yes ends the process.
void draw_quit_prompt(gfx::Overlay& overlay, bool opening) {
    WindowState& st = state();
    const double now = ImGui::GetTime();
    // Answers are ignored for the first 0.3 seconds, so the press that brought up the prompt can't
    // also answer it.
    const bool guard_over = now - st.prompt_opened_at > 0.3;
    if (guard_over && pressed_close()) {
        st.prompt_showing = false;
        close_settings_window(overlay);
        return;
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Dims the game on the background list, which ImGui draws behind its windows, so the prompt
    // itself stays bright.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, IM_COL32(0, 0, 0, 130));
    const float s = scale();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 5 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28 * s, 22 * s));
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (opening) ImGui::SetNextWindowFocus();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##qorn_quit_prompt", nullptr, flags)) {
        const char* title = menu_text("Quit the game?");
        const char* body = menu_text("Progress since your last save will be lost.");
        ImGui::TextColored(kHeading, "%s", title);
        ImGui::Spacing();
        ImGui::TextUnformatted(body);
        ImGui::Spacing();
        ImGui::Spacing();
        const char* yes = menu_text("Yes");
        const char* no = menu_text("No");
        const ImGuiStyle& style = ImGui::GetStyle();
        const float bw =
            8 * style.FramePadding.x + std::max(ImGui::CalcTextSize(yes).x, ImGui::CalcTextSize(no).x);
        const float text_w = std::max(ImGui::CalcTextSize(title).x, ImGui::CalcTextSize(body).x);
        const float row_w = 2 * bw + style.ItemSpacing.x;
        // Centres the buttons under a wider text: a text of 300 and a row of 200 move the row by
        // 50 pixels. A wider row stays at the left edge.
        if (row_w < text_w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (text_w - row_w) / 2);
        // The button call comes before the guard in the condition, so Yes is drawn and laid out
        // during the guard time too.
        if (ImGui::Button(yes, ImVec2(bw, 0)) && guard_over) {
            log_message(LOG_INFO, "menu", "quit prompt: Yes");
            play::end_process(0, "pass", "quit from the System menu");
        }
        ImGui::SameLine();
        const bool no_pressed = ImGui::Button(no, ImVec2(bw, 0));
        // The prompt opens on No (also when the library picks a first item once the window shows).
        ImGui::SetItemDefaultFocus();
        // GetItemID refers to the last item, so this block must directly follow the No button;
        // another widget in between would take the focus.
        if (opening) {
            ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
            show_nav_cursor();
        }
        if (no_pressed && guard_over) {
            st.prompt_showing = false;
            close_settings_window(overlay);
        }
    }
    // ImGui needs End after Begin whatever Begin returned, so it stands outside the block. The pop
    // count must match the three pushes above.
    ImGui::End();
    ImGui::PopStyleVar(3);
}

// Logs only at an opening or when the focused item or the popup state changes, which keeps it from
// writing a line every frame.
void log_nav(bool opening) {
    WindowState& st = state();
    // The setting is read once, so changing it has no effect on this log until the next start.
    if (st.debug_nav < 0) st.debug_nav = get_bool("menu", "debug_nav", false) ? 1 : 0;
    if (!st.debug_nav) return;
    ImGuiContext& g = *GImGui;
    const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    if (!opening && g.NavId == st.logged_nav && popup == st.logged_popup) return;
    st.logged_nav = g.NavId;
    st.logged_popup = popup;
    log_message(LOG_INFO, "menu",
                "nav: id %08x window %s cursor %d active %08x popup %d focus_first %d tab %d", g.NavId,
                g.NavWindow ? g.NavWindow->Name : "-", g.NavDisableHighlight ? 0 : 1, g.ActiveId,
                popup ? 1 : 0, row_state().focus_first ? 1 : 0, row_state().current_tab);
}

} // namespace

// Replaces an earlier draw function for the page; an empty one brings back the placeholder text.
void set_menu_page(MenuPage page, std::function<void(play::UiHost&, gfx::Overlay&)> draw) {
    page_slot(page) = std::move(draw);
}
// A change made through this reference must also be passed to the host's apply_settings, or the
// next refresh from the host overwrites it.
hid::PlaySettings& working_settings() {
    return state().working;
}
// Holds plain defaults until the settings window is drawn for the first time.
const hid::PlaySettings& started_settings() {
    return state().started_settings;
}

// Only raises a flag for the overlay, so the caller goes on and must still finish its ImGui frame.
void close_settings_window(gfx::Overlay& overlay) {
    overlay.close_request.store(true);
}

// Leaves a time stamp and opens nothing itself: the prompt shows if the window opens less than a
// second later. Otherwise the next draw clears the stamp, so an old request can't turn a later
// opening into a prompt.
void request_quit_prompt() {
    g_quit_prompt_time.store(now_ns() / 1000000);
}

bool code_mod_panels_present() {
    return services::mods::code_mod_panels_present();
}

void draw_code_mod_panels() {
    const auto panels = services::mods::mod_panels();
    if (panels.empty()) {
        ImGui::TextWrapped(
            "%s",
            menu_text("No code mod has a panel here (mods add one with add_panel, mod API version 5)."));
        return;
    }
    for (size_t i = 0; i < panels.size(); ++i) {
        const auto& panel = panels[i];
        // The index keeps two panels with the same title apart; without it their headers would
        // share one ID and open together.
        ImGui::PushID(int(i));
        const bool open = ImGui::CollapsingHeader(panel.title.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
        // IsItemHovered asks about the last item, so this has to come before the panel's contents
        // are drawn.
        if (!panel.description.empty() && ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", panel.description.c_str());
        if (open) {
            ImGui::Indent();
            // A scope of its own, so a widget in the panel that is named like the panel's title
            // does not clash with the header.
            ImGui::PushID("##contents");
            draw_mod_panel(panel.draw, panel.user);
            ImGui::PopID();
            ImGui::Unindent();
        }
        ImGui::PopID();
    }
}

// Adding kTabs before the second remainder handles negative results: from 0 a step of -1 gives 7.
// Without mods the hidden tab is passed in the same direction, so 5 goes to 7 and 7 goes back to
// 5. step must be 1 or -1 for that.
int32_t next_tab(int32_t current, int32_t step, bool mods_tab) {
    int32_t t = ((current + step) % kTabs + kTabs) % kTabs;
    if (t == kModsTab && !mods_tab) t = ((t + step) % kTabs + kTabs) % kTabs;
    return t;
}

// A 1920 by 1080 display with a 16 pixel font gives a window of 1180 by 860, first placed at 370,
// 110. The size is worked out anew on every call, while the position carries on from now_x and
// now_y once placed is true.
WindowPlace place_settings_window(float dw, float dh, float f, float sx, float sy, float dt, bool placed,
                                  float now_x, float now_y) {
    const float s = f / 16.0f;
    float w = std::min(0.86f * dw, 1180 * s), h = std::min(0.88f * dh, 860 * s);
    w = std::max(w, 720 * s);
    h = std::max(h, 480 * s);
    // The display limit comes last and so beats the minimum: on a 700 pixel wide display 602 is
    // raised to 720 and then cut to 668.
    w = std::min(w, dw - 2 * f);
    h = std::min(h, dh - 2 * f);
    float x = placed ? now_x : (dw - w) / 2, y = placed ? now_y : (dh - h) / 2;
    // Stick values under 0.2 are ignored as drift, and the rest is squared for fine control: 0.6
    // gives k = 0.5 and 350 pixels a second, full tilt 1400, both at scale 1.
    auto speed = [s](float v) {
        if (std::fabs(v) < 0.2f) return 0.0f;
        const float k = (std::fabs(v) - 0.2f) / 0.8f;
        return (v < 0 ? -1.0f : 1.0f) * k * k * 1400 * s;
    };
    x += speed(sx) * dt;
    y += speed(sy) * dt;
    // Keeps 120 scaled pixels of the window on screen at either side: a width of 1180 on a 1920
    // display allows x from -1060 to 1800. The top edge can't go above the display.
    x = std::max(std::min(x, dw - 120 * s), 120 * s - w);
    y = std::max(std::min(y, dh - 120 * s), 0.0f);
    return {x, y, w, h};
}

void draw_settings_window(play::UiHost& host, gfx::Overlay& overlay) {
    WindowState& st = state();
    RowState& rows = row_state();
    if (!st.started) {
        st.started = true;
        choose_menu_language();
        st.started_settings = host.settings();
        st.working = st.started_settings;
        size_t count = 0;
        const TrackedKey* keys = tracked_keys(&count);
        // The results are dropped; the calls ask for every key's start value before a row has had
        // a chance to save a change.
        for (size_t i = 0; i < count; ++i)
            value_at_start(keys[i]);
    }
    const int32_t frame = ImGui::GetFrameCount();
    // The window was not drawn in the previous frame, so it has just been opened.
    const bool opening = frame != st.last_frame + 1;
    st.last_frame = frame;
    if (opening) {
        const uint64_t asked = g_quit_prompt_time.load();
        st.prompt_showing = asked != 0 && now_ns() / 1000000 - asked < 1000;
        if (st.prompt_showing) st.prompt_opened_at = ImGui::GetTime();
    }
    // Cleared on every draw, so a request counts for one opening at most, and one made while the
    // window is already up is dropped.
    g_quit_prompt_time.store(0);
    if (st.prompt_showing) {
        draw_quit_prompt(overlay, opening);
        return;
    }
    if (opening) {
        rows.focus_first = true;
        rows.remembered_tab = rows.current_tab;
    }
    ImGuiContext& g = *GImGui;
    // While a widget is held, for example a slider being dragged, the working copy may contain an
    // edit the host does not have yet, and a refresh would undo it.
    if (!g.ActiveId) st.working = host.settings();
    play::UiStatus status;
    host.status(&status);
    // The press that opened the window must not close it, and a press that ends an edit or closes
    // a popup must not close the window as well. ImGui may have handled that press before this
    // point, hence the state kept from the last frame.
    if (pressed_close() && !opening && !st.block_close) close_settings_window(overlay);
    const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    // Tab buttons are left alone during an edit or an open popup, so the page can't change
    // underneath it.
    if (!g.ActiveId && !popup) {
        int32_t step = 0;
        if (pad_pressed(PadPress::FocusNext))
            step = 1;
        else if (pad_pressed(PadPress::FocusPrev))
            step = -1;
        if (step) {
            st.select_tab = next_tab(rows.current_tab, step, code_mod_panels_present());
            rows.remembered_tab = st.select_tab;
            rows.focus_first = true;
        }
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float f = ImGui::GetFontSize(), s = f / 16.0f;
    // Starts from the unrounded position. A difference under one pixel is just ImGui's rounding:
    // 100.7 kept and 100 shown changes nothing, while 103 shown is taken as a drag.
    ImVec2 now_pos(st.pos_x, st.pos_y);
    // A drag moved the window: its own position counts from now on.
    if (ImGuiWindow* w = ImGui::FindWindowByName("##qorn_menu"))
        if (std::fabs(w->Pos.x - std::floor(st.pos_x)) >= 1.0f ||
            std::fabs(w->Pos.y - std::floor(st.pos_y)) >= 1.0f)
            now_pos = w->Pos;
    // The stick moves the window only while the overlay is marked visible; otherwise it counts as
    // centred.
    const bool menu_open = overlay.input.visible.load();
    const WindowPlace place =
        place_settings_window(display.x, display.y, f, menu_open ? overlay.input.right_x.load() : 0.0f,
                              menu_open ? overlay.input.right_y.load() : 0.0f, ImGui::GetIO().DeltaTime,
                              st.window_placed, now_pos.x, now_pos.y);
    st.window_placed = true;
    st.pos_x = place.x;
    st.pos_y = place.y;
    ImGui::SetNextWindowPos(ImVec2(place.x, place.y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(place.width, place.height), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 5 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8 * s, 4 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18 * s, 14 * s));
    if (opening) ImGui::SetNextWindowFocus();
    // NoMove is left out on purpose of dragging: ImGui moves the window itself, and the position
    // check above picks that up on the next frame.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##qorn_menu", nullptr, flags)) {
        ImGui::TextColored(kHeading, "%s", menu_text("Ashgrove: Varrowind"));
        ImGui::SameLine(0, 0);
        ImGui::TextUnformatted(menu_text(" settings"));
        const char* hint = menu_text("L / R tabs   A select   B close   right stick or drag: move");
        ImGui::SameLine(std::max(ImGui::GetCursorPosX(),
                                 ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(hint).x));
        ImGui::TextDisabled("%s", hint);
        // Must be empty before the page is drawn: rows set it during the page and the footer reads
        // it afterwards, so an old text would stay otherwise.
        rows.help_line.clear();
        if (ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_FittingPolicyResizeDown)) {
            const bool mods = code_mod_panels_present();
            for (int32_t i = 0; i < kTabs; ++i) {
                if (i == kModsTab && !mods) continue;
                char label[48];
                // The ID after ### is the tab's number, so it does not depend on the menu language
                // or on whether the Mods tab is shown.
                std::snprintf(label, sizeof label, "  %s  ###tab%d", menu_text(kTabLabels[i]), i);
                if (ImGui::BeginTabItem(label, nullptr,
                                        i == st.select_tab ? ImGuiTabItemFlags_SetSelected : 0)) {
                    rows.current_tab = i;
                    const ImGuiStyle& style = ImGui::GetStyle();
                    const float spacing = style.ItemSpacing.y, frame_h = f + 2 * style.FramePadding.y;
                    // Height kept free for the footer. With a 16 pixel font, spacing 4 and
                    // vertical padding 3 it is 12 + 44 + 26 = 82 pixels. A footer with more lines
                    // needs more here, since the window itself does not scroll.
                    const float footer = 3 * spacing + 2.2f * (f + spacing) + (frame_h + spacing);
                    // The negative height leaves that much space below the child. NavFlattened
                    // lets pad and keyboard focus move between the page and the footer buttons as
                    // if they were in one window.
                    ImGui::BeginChild("##page", ImVec2(0, -footer), false, ImGuiWindowFlags_NavFlattened);
                    ImGui::PushItemWidth(-FLT_MIN);
                    draw_tab(i, host, overlay, status);
                    ImGui::PopItemWidth();
                    ImGui::EndChild();
                    ImGui::EndTabItem();
                }
            }
            ImGui::EndTabBar();
        }
        // The forced selection lasts one frame; if it stayed set, it would pull the bar back
        // whenever the player chose another tab.
        st.select_tab = -1;
        draw_footer(host, overlay);
    }
    ImGui::End();
    ImGui::PopStyleVar(4);
    // Taken after all widgets have run, for the close check at the start of the next frame.
    st.block_close =
        g.ActiveId != 0 || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    log_nav(opening);
}

} // namespace zelk::ui
