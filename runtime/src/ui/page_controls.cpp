// The Controls tab: controller, haptics, mouse, button mapping and the keyboard keys.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/config.h"
#include "hid/haptics.h"
#include "hid/input_names.h"
#include "hid/play_settings.h"
#include "hid/play_settings_tables.h"
#include "play/host_interfaces.h"
#include "services/hid/hid_nmouse.h"
#include "ui/menu_pages.h"
#include "ui/menu_text.h"
#include "ui/page_sources.h"
#include "ui/page_values.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::ui {

// Draws the Controls tab as an immediate-mode page over one shared working copy of the play
// settings. draw_controller_page fetches that copy with working_settings, passes it by reference
// to the haptics and mouse sections, then draws the mapping and keyboard tables itself. A changed
// row writes its field in the copy and then hands the whole copy to host.apply_settings. The mouse
// mode is the exception: it lives in a tracked ini key and goes straight to the hid layer. The
// keyboard table is display only, with keyboard_rows turning bindings into text and add_key_row
// merging keys that share a label.
struct KeyRow {
    std::string label, keys;
};
// Searches by label, so the first key fixes where a row stands and later ones are appended to it:
// two keys for one label become a single row such as "Space, Enter". A text that is already in the
// row is appended again, not dropped.
void add_key_row(std::vector<KeyRow>& list, const std::string& label, const std::string& text) {
    for (KeyRow& r : list)
        if (r.label == label) {
            r.keys += ", " + text;
            return;
        }
    list.push_back({label, text});
}

// The Keyboard section's rows from the bindings, in the table's order then the other actions.
std::vector<KeyRow> keyboard_rows(const std::vector<hid::Binding>& bindings) {
    struct Entry {
        uint8_t code;
        const char* label;
    };
    // The order here is the order on screen, not the order of the codes. Codes 33 and 17 share the
    // label A, and 34 and 18 share B, so keys bound to either code of a pair end up in one row.
    static constexpr Entry kRows[] = {
        {1, "Move up (left stick)"},
        {2, "Move down (left stick)"},
        {3, "Move left (left stick)"},
        {4, "Move right (left stick)"},
        {5, "Camera up (right stick)"},
        {6, "Camera down (right stick)"},
        {7, "Camera left (right stick)"},
        {8, "Camera right (right stick)"},
        {33, "A"},
        {17, "A"},
        {34, "B"},
        {18, "B"},
        {35, "X"},
        {36, "Y"},
        {37, "L"},
        {38, "R"},
        {39, "ZL"},
        {40, "ZR"},
        {41, "+ (menu)"},
        {42, "-"},
        {19, "D-pad up"},
        {20, "D-pad down"},
        {21, "D-pad left"},
        {22, "D-pad right"},
        {43, "Left stick click"},
        {44, "Right stick click"},
    };
    // Profile 0 adds nothing; for another profile its name follows in brackets, which keeps the
    // same key apart when it is bound in two profiles.
    auto key_text = [](const hid::Binding& b) {
        std::string t = hid::input_display_name(b.input);
        if (b.profile != 0) t += std::string(" (") + hid::binding_profile_name(b.profile) + ")";
        return t;
    };
    std::vector<KeyRow> list;
    // The table is the outer loop, so the rows keep its order however the bindings are sorted; the
    // order of the bindings only decides the order of the keys inside a row. An action without a
    // binding gets no row.
    for (const Entry& e : kRows)
        for (const hid::Binding& b : bindings)
            if (b.action == e.code) add_key_row(list, e.label, key_text(b));
    for (const hid::Binding& b : bindings) {
        // The codes from 9 up that kRows covers. Codes 1 to 8 are in the table too, but the test
        // for 9 below already keeps them out. An entry added to kRows outside these ranges must be
        // added here as well, or its keys are listed a second time. Code 23, for example, passes
        // both tests and gets a row under its action_info name.
        const bool listed = (b.action >= 17 && b.action <= 22) || (b.action >= 33 && b.action <= 44);
        if (b.action >= 9 && !listed) add_key_row(list, hid::action_info(b.action).name, key_text(b));
    }
    return list;
}

namespace {

// Draws the haptics rows and, under the table, the live state. One status snapshot taken at the
// top serves both, so the Test button and the text below it agree within a frame.
void draw_haptics_section(play::UiHost& host, hid::PlaySettings& w) {
    section_heading("Haptics");
    const hid::HapticsStatus hs = hid::haptics_status();
    if (begin_rows_table("haptic")) {
        static constexpr const char* kModes[] = {"Automatic", "Off", "Standard rumble", "DualSense haptics"};
        row_label(
            "Vibration", 0,
            "Automatic: DualSense haptics on a cable, HD Rumble for a console Pro Controller, the standard "
            "rumble for anything else. "
            "A mode change applies at once; if a backend cannot start, the standard rumble takes over.");
        // A chosen index is stored as the setting itself, so the order of kModes is also the order
        // of the stored codes. Code 1 has to stay Off, because the Test row checks for it.
        int mode = haptic_index(w.pad.haptic);
        if (choice_row("##vib", &mode, kModes, 4, "Custom")) {
            w.pad.haptic = uint32_t(mode);
            host.apply_settings(w);
        }
        row_label("Vibration strength", 0,
                  "For the haptic backends. Left at -1 the haptics follow the rumble strength above instead, "
                  "so an untouched controls.ini "
                  "keeps one strength knob; 0 silences them.");
        // The slider edits a double while the setting is an int32_t, so it works on a local copy
        // that is written back only when slider_row returns true.
        double strength = w.pad.haptic_strength;
        bool moved = false;
        // -1 is no percentage: the haptics follow the rumble strength then.
        const bool ended = slider_row("##vibs", &strength, -1, 100, 1,
                                      strength < 0 ? menu_text("as the rumble strength") : "%.0f%%", &moved);
        if (ended) {
            // Rounds to the nearest whole number: 49.6 is stored as 50, and -1 stays -1, so
            // following the rumble strength survives the conversion.
            w.pad.haptic_strength = int32_t(std::lround(strength));
            host.apply_settings(w);
        }
        row_label("Test", 0, nullptr);
        const bool can = w.pad.haptic != 1 && hs.running;
        // Called even when the button may be used, then with false, so that the EndDisabled below
        // has its partner in both cases.
        ImGui::BeginDisabled(!can);
        if (button_row("Buzz once", nullptr)) {
            // A function set in page_sources takes precedence; the direct haptics call is the
            // fallback.
            if (auto& fn = page_sources().haptics_test_buzz)
                fn();
            else
                hid::test_haptic_pulse();
        }
        ImGui::EndDisabled();
        ImGui::EndTable();
    }
    // Indexed by hs.backend. A value above 4 shows entry 0, "none", so the bound in the lookup
    // below must change together with the number of entries.
    static constexpr const char* kBackends[] = {"none", "standard rumble", "HD Rumble packets",
                                                "DualSense haptics (USB)", "DualSense (Bluetooth)"};
    if (!hs.library_loaded)
        ImGui::TextWrapped(menu_text("%s is not next to the game: the standard rumble only."),
                           hid::haptics_library_name().c_str());
    // An empty pad name stands for no pad, and then the backend, cable and packet figures are all
    // left out.
    if (hs.pad_name[0]) {
        ImGui::Text(menu_text("%s: %s, %s"), hs.pad_name,
                    menu_text(kBackends[hs.backend <= 4 ? hs.backend : 0]),
                    menu_text(hs.wired ? "on a cable" : "wireless"));
        // The status goes through "%s" and not in as the format, so a percent sign in it prints as
        // it stands.
        if (hs.status[0]) ImGui::TextWrapped("%s", menu_text(hs.status));
        ImGui::Text(menu_text("Live: %s; %llu values from the game, %llu packets sent."),
                    menu_text(hs.running ? "yes" : "no"), (unsigned long long)hs.values,
                    (unsigned long long)hs.packets);
    } else
        ImGui::TextUnformatted(menu_text("No pad for the haptics yet."));
}

// Two kinds of storage meet here: the mode is text in a tracked ini key, while speed, wake
// distance and capture are fields of the working settings and reach the host through
// apply_settings.
void draw_mouse_section(play::UiHost& host, hid::PlaySettings& w) {
    section_heading("Mouse");
    ImGui::TextWrapped(
        "%s",
        menu_text(
            "The mouse works as the game's Joy-Con 2 mouse: move it and the game switches to its mouse "
            "controls "
            "(camera in bases and dungeons, map cursor in battle, selection in menus); press a key or use "
            "the "
            "controller and it switches back. The game's own speeds are the (Mouse) rows of its System > "
            "Settings; System > Mouse Controls lists every button."));
    // EndTable may only be called for a table that was begun, so this return skips the rows and
    // the EndTable at the bottom together.
    if (!begin_rows_table("mouse")) return;
    static constexpr const char* kValues[] = {"auto", "on", "off"};
    static constexpr const char* kLabels[] = {"Automatic (the last device used)", "Always the mouse", "Off"};
    // The key has to be a registered tracked key, since the result is dereferenced at once; its
    // def also supplies the default for the read below.
    const TrackedKey& k = *find_tracked_key("input", "jc2_mouse");
    tracked_choice_row(
        k, "Mouse controls",
        "Automatic: moving or clicking the mouse switches the game to its mouse controls, a key or the "
        "controller switches "
        "back. Always: the game stays in its mouse controls. Off: the game never sees a mouse.",
        kLabels, kValues, 3, "Custom (set in the ini)");
    // The mode is read back from the config on each pass, not taken from the row's result, so a
    // new choice and a value already in the ini take the same path. Lower-casing lets "OFF" match,
    // and text other than "off" or "on" counts as automatic.
    const std::string v = to_lower_ascii(get_string("input", "jc2_mouse", k.def));
    const uint8_t mode = v == "off" ? hid::kJc2Off : v == "on" ? hid::kJc2On : hid::kJc2Auto;
    // Compared first, so the setter runs on a change and not once per drawn frame.
    if (mode != hid::jc2_mouse_mode()) hid::set_jc2_mouse_mode(mode);
    row_label(
        "Mouse speed", 0,
        "How far the game's cursor and camera move per mouse count, before the game's own speed settings.");
    {
        // ImGui's slider works on a float copy here. On its logarithmic scale 0.25 to 1 takes as
        // much room as 1 to 4, both being a factor of four. The working copy follows the drag,
        // while the host hears of it only when the edit ends.
        float speed = float(w.mouse.jc2_speed);
        ImGui::SliderFloat("##jspd", &speed, 0.25f, 4.0f, "%.2fx",
                           ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp);
        w.mouse.jc2_speed = speed;
        // This asks about the last item submitted, so it has to stand directly after the slider
        // and before after_row.
        bool ended = ImGui::IsItemDeactivatedAfterEdit();
        after_row();
        if (const int n = row_nudge()) {
            // Steps by 0.05 and snaps to a multiple of it: 1.02 with n = 1 gives 1.07, which is
            // 21.4 steps, rounded to 21, so 1.05. The clamp repeats the slider's range, because a
            // nudge does not pass through the slider.
            w.mouse.jc2_speed =
                std::clamp(std::round((w.mouse.jc2_speed + n * 0.05) / 0.05) * 0.05, 0.25, 4.0);
            ended = true;
        }
        if (ended) host.apply_settings(w);
    }
    row_label("Wake distance", 0,
              "How far the mouse must move (counts, within a quarter second) to switch to mouse controls.");
    if (slider_row("##jwake", &w.mouse.jc2_wake, 0, 100, 1, "%.0f")) host.apply_settings(w);
    row_label("Capture the mouse", 0,
              "While the game is in its mouse controls the pointer is hidden and held in the window (the "
              "game draws its own cursor). A "
              "key, the controller, Alt+Tab or F1 frees it.");
    if (checkbox_row("##jcap", &w.mouse.jc2_capture)) host.apply_settings(w);
    row_label("Now", 0, nullptr);
    bool mouse_mode = false;
    uint64_t uses = 0;
    auto& pointer = page_sources().game_pointer_state;
    // An unset source and one that returns false both end in the else text; the two values are
    // shown only after a call that returned true.
    if (pointer && pointer(&mouse_mode, &uses))
        ImGui::Text(menu_text("%s (mouse used %llu times)"), mouse_mode ? "mouse controls" : "buttons",
                    (unsigned long long)uses);
    else
        ImGui::TextUnformatted(menu_text("the game has not set up its mouse yet"));
    ImGui::EndTable();
}

} // namespace

// Must run inside an ImGui frame. Because w refers to the shared copy, the sections called further
// down already see what a row above them changed in the same frame.
void draw_controller_page(play::UiHost& host, const play::UiStatus& status) {
    hid::PlaySettings& w = working_settings();
    section_heading("Controller");
    if (begin_rows_table("pad")) {
        static constexpr const char* kFace[] = {"By label (Xbox A = console A)",
                                                "By position (bottom = console B)"};
        static constexpr const char* kPrompts[] = {"Console (the game's own)", "Xbox", "PlayStation",
                                                   "Keyboard and mouse", "Auto (the last device used)"};
        row_label("Face buttons", 0,
                  "By label: the button printed A is the console A (Xbox layout). By position: the bottom "
                  "button is the console B, as on "
                  "a console pad.");
        // The list puts "By label" first, so index 0 means true. The test that writes the choice
        // back is inverted in the same way, and the two must stay a pair.
        int face = w.pad.label_abxy ? 0 : 1;
        if (choice_row("##face", &face, kFace, 2, "Custom")) {
            w.pad.label_abxy = face == 0;
            host.apply_settings(w);
        }
        row_label("Button prompts", 0, "Which button icons the game shows ([prompts] style).");
        // Index -1 marks a stored style beyond the list, the case the "Custom" text is passed for.
        // A style of 7 stays as it is until another entry is chosen.
        int style = w.prompts.style <= 4 ? int(w.prompts.style) : -1;
        if (choice_row("##prompts", &style, kPrompts, 5, "Custom")) {
            w.prompts.style = uint8_t(style);
            host.apply_settings(w);
        }
        // The pointer to member lets one loop edit different fields of Pad, so a further slider
        // needs just a table line, as long as its field is a double in Pad.
        struct Slider {
            const char *id, *label;
            double hid::PlaySettings::Pad::*field;
            double lo, hi, step;
            const char *format, *help;
        };
        static constexpr Slider kSliders[] = {
            {"##dz", "Left stick dead zone", &hid::PlaySettings::Pad::deadzone, 0, 0.5, 0.01, "%.2f",
             "How far the stick moves before it counts, as a share of its travel."},
            {"##rdz", "Right stick dead zone", &hid::PlaySettings::Pad::right_deadzone, 0, 0.5, 0.01, "%.2f",
             "The same for the right stick (the camera)."},
            {"##smax", "Left stick full tilt at", &hid::PlaySettings::Pad::stick_max, 0.5, 1, 0.01, "%.2f",
             "Lower it if the stick never reaches full speed (it tops out early)."},
            {"##trig", "Trigger threshold", &hid::PlaySettings::Pad::trigger_threshold, 0.05, 1, 0.05, "%.2f",
             "Analog trigger travel that counts as ZL / ZR pressed."},
        };
        for (const Slider& s : kSliders) {
            row_label(s.label, 0, s.help);
            // The address of the chosen member goes to slider_row, which edits the working copy in
            // place; the host is told when it returns true.
            if (slider_row(s.id, &(w.pad.*s.field), s.lo, s.hi, s.step, s.format)) host.apply_settings(w);
        }
        row_label("Rumble", 0, nullptr);
        if (checkbox_row("##rum", &w.pad.rumble)) host.apply_settings(w);
        row_label("Rumble strength", 0, nullptr);
        if (slider_row("##rums", &w.pad.rumble_scale, 0, 2, 0.1, "%.1fx")) host.apply_settings(w);
        ImGui::EndTable();
    }
    if (status.controllers > 0)
        ImGui::Text(menu_text("%d connected: %s (rumble %s)"), status.controllers,
                    status.controller_name.c_str(), menu_text(status.controller_rumble ? "yes" : "no"));
    else
        ImGui::TextUnformatted(menu_text("No controller connected."));
    draw_haptics_section(host, w);
    draw_mouse_section(host, w);
    section_heading("Button mapping");
    ImGui::TextWrapped(
        "%s",
        menu_text("What each controller button presses on the console pad. Default keeps the layout above."));
    if (begin_rows_table("map")) {
        for (int i = 0; i < hid::kPadMapButtons; ++i) {
            // The rows all use the id "##map", so the button's number is pushed to keep them apart
            // for ImGui. Without it they would share one id and its state.
            ImGui::PushID(i);
            row_label(kHostButtons[i], 0, "Left / right or A to change.");
            // The list works with positions and padmap with stored values: padmap_choice converts
            // for display, and padmap_value converts back when a choice is made.
            int choice = padmap_choice(w.padmap[i]);
            if (choice_row("##map", &choice, kPadMapChoices, 18, "Custom (set in controls.ini)")) {
                w.padmap[i] = padmap_value(choice);
                host.apply_settings(w);
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (button_row("Reset the mapping", "Puts every button and key back to its default.")) {
        for (uint64_t& m : w.padmap)
            m = hid::kPadMapDefault;
        host.apply_settings(w);
    }
    section_heading("Keyboard");
    ImGui::TextWrapped("%s", menu_text("The keys each console button or stick has. To change them, close the "
                                       "game and edit [bindings.all] "
                                       "in controls.ini."));
    if (begin_rows_table("keys")) {
        // Built anew on each pass from the working copy; the label and key pointers used in the
        // loop point into this vector, which outlives them.
        const std::vector<KeyRow> rows = keyboard_rows(w.bindings);
        for (const KeyRow& r : rows) {
            row_label(r.label.c_str(), 0, nullptr);
            ImGui::TextUnformatted(r.keys.c_str());
        }
        // Without a row to show, the table points to the ini section instead of staying empty.
        if (rows.empty()) {
            row_label("No keys bound", 0, nullptr);
            ImGui::TextUnformatted("[bindings.all] in controls.ini");
        }
        ImGui::EndTable();
    }
    ImGui::Separator();
    ImGui::TextWrapped("%s", menu_text("This menu: F1, or Minus and Plus together on the pad. The game gets "
                                       "no input while it is open."));
}

} // namespace zelk::ui
