// The settings panel's Controls tab: prompts, mouse, bindings, console layout, pad buttons and
// the input status.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <imgui.h>

#include "hid/controller_rows.h"
#include "hid/input_names.h"
#include "hid/play_settings_tables.h"
#include "play/host_interfaces.h"
#include "ui/imgui_compat.h"
#include "ui/page_values.h"
#include "ui/settings_panel.h"

namespace zelk::ui {

namespace {

constexpr double kCount = 0.00038397243543875244; // 0.022 degrees in radians per count
const ImVec4 kOrange(1.0f, 0.65f, 0.25f, 1.0f), kRed(1.0f, 0.35f, 0.35f, 1.0f),
    kGreen(0.2f, 0.6f, 0.3f, 1.0f), kBrown(0.65f, 0.38f, 0.1f, 1.0f), kDark(0.25f, 0.25f, 0.28f, 1.0f);

// Read from the style at each call, so it follows a theme change.
ImVec4 grey() {
    return ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
}

// Action 0 gets its own wording because choosing it switches an input off.
std::string action_label(uint8_t id) {
    return id == 0 ? "none (input off)" : hid::action_info(id).name;
}

// The field holds radians per count, while the slider shows multiples of kCount. At 2.50 it stores
// about 0.00096 rad, which is 0.055 degrees per count and 6545 counts for a full turn.
void sensitivity(const char* label, double& field, bool link, double* other) {
    PanelState& p = panel_state();
    float v = float(field / kCount);
    // The field is written only when the slider moves. Merely showing it leaves a stored value
    // outside 0.1..20 as it is, and free of the rounding through float.
    if (ImGui::SliderFloat(label, &v, 0.1f, 20.0f, "%.2f", ImGuiSliderFlags_Logarithmic)) {
        field = v * kCount;
        if (link && other) *other = field;
        p.dirty = true;
    }
    // A zero field has no count for a full turn, so the division is left out.
    if (field > 0)
        ImGui::TextColored(grey(), "= %.6f rad per count, %.3f degrees per count, 360 degrees in %.0f counts",
                           field, field * 180 / M_PI, 2 * M_PI / field);
    else
        ImGui::TextColored(grey(), "= %.6f rad per count", field);
}

// The link works one way: moving the horizontal slider copies its value to the vertical one, while
// the vertical slider moves alone. Ticking the box copies nothing by itself; the two meet at the
// next horizontal change.
void mouse_tab() {
    PanelState& p = panel_state();
    hid::PlaySettings::Mouse& m = p.settings.mouse;
    sensitivity("Horizontal sensitivity", m.yaw, p.link_vertical, &m.pitch);
    sensitivity("Vertical sensitivity", m.pitch, false, nullptr);
    ImGui::Checkbox("Link vertical to horizontal", &p.link_vertical);
    ImGui::Spacing();
    if (ImGui::Checkbox("Invert vertical", &m.invert_y)) p.dirty = true;
    if (ImGui::Checkbox("Invert horizontal", &m.invert_x)) p.dirty = true;
    if (ImGui::Checkbox("Mouse pointer in menus (cursor, hover, click)", &m.menu_cursor)) p.dirty = true;
}

// The table shows only the bindings of the chosen context, but its rows keep their index in the
// whole list. capture_row, remove and same_input_bindings all use that index, not the visible row
// number.
void bindings_tab(play::UiHost& host) {
    PanelState& p = panel_state();
    std::vector<hid::Binding>& list = p.settings.bindings;
    const char* contexts[6];
    for (uint8_t i = 0; i < 6; ++i)
        contexts[i] = hid::binding_profile_name(i);
    // The clamp keeps the index within the six names.
    if (ImGui::BeginCombo("Context", contexts[std::min<uint8_t>(p.context, 5)])) {
        for (uint8_t i = 0; i < 6; ++i)
            if (ImGui::Selectable(contexts[i], i == p.context) && i != p.context) {
                p.context = i;
                // The row waiting for a key belongs to the context being left, so its capture ends
                // here; otherwise it would go on for a row that is no longer drawn.
                if (p.capture_row >= 0 && host.binding_capture_active()) host.cancel_binding_capture();
                p.capture_row = -1;
            }
        ImGui::EndCombo();
    }
    const float f = ImGui::GetFontSize();
    // Removal waits until the table is done. Erasing inside the loop would shift the entries after
    // i and leave the reference b pointing at the wrong binding or past the end.
    int remove = -1;
    if (ImGui::BeginTable("bindings", 5,
                          ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInner |
                              ImGuiTableFlags_BordersOuter,
                          ImVec2(0, 20 * f))) {
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn("Input", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("Trigger", ImGuiTableColumnFlags_WidthFixed, 6.875f * f);
        ImGui::TableSetupColumn("ms", ImGuiTableColumnFlags_WidthFixed, 5.625f * f);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 2 * f);
        ImGui::TableHeadersRow();
        for (size_t i = 0; i < list.size(); ++i) {
            hid::Binding& b = list[i];
            if (b.profile != p.context) continue;
            // The widgets in each row share labels such as "##act", so the index is what tells
            // their ImGui ids apart.
            ImGui::PushID(int(i));
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            const bool captured = p.capture_row == int32_t(i);
            const std::vector<size_t> same = same_input_bindings(p.settings, i);
            // Decided once, before the button is drawn: a click starts a capture that can change
            // the panel's state, and the pop must still match the push. Green marks the row being
            // captured, brown one whose input is bound elsewhere too.
            const int colours = captured || !same.empty() ? 1 : 0;
            if (colours) ImGui::PushStyleColor(ImGuiCol_Button, captured ? kGreen : kBrown);
            const std::string label = binding_input_label(b, captured) + "##in";
            if (ImGui::Button(label.c_str(), ImVec2(-FLT_MIN, 0))) begin_row_capture(host, i);
            if (colours) ImGui::PopStyleColor();
            // The capture row shows no such hint, as its input is about to change.
            if (!captured && !same.empty() && ImGui::IsItemHovered()) {
                std::string names;
                for (size_t o : same)
                    names += (names.empty() ? "" : ", ") + action_label(list[o].action);
                ImGui::SetTooltip("Also bound here to: %s", names.c_str());
            }
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(-FLT_MIN);
            if (ImGui::BeginCombo("##act", action_label(b.action).c_str())) {
                for (uint8_t id = 0; id < hid::kActionCount; ++id) {
                    ImGui::PushID(id);
                    // Picking the current action again changes nothing and leaves dirty alone; the
                    // trigger list below works the same way.
                    if (ImGui::Selectable(action_label(id).c_str(), id == b.action) && id != b.action)
                        b.action = id, p.dirty = true;
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            ImGui::TableSetColumnIndex(2);
            ImGui::SetNextItemWidth(-FLT_MIN);
            if (ImGui::BeginCombo("##trig", hid::trigger_name(b.trigger))) {
                for (uint8_t t = 0; t < 5; ++t)
                    if (ImGui::Selectable(hid::trigger_name(t), t == b.trigger) && t != b.trigger)
                        b.trigger = t, p.dirty = true;
                ImGui::EndCombo();
            }
            ImGui::TableSetColumnIndex(3);
            ImGui::SetNextItemWidth(-FLT_MIN);
            // Press and toggle take no time, so their field is locked, as it is for a trigger
            // number beyond the five in the list.
            ImGui::BeginDisabled(b.trigger == hid::kTriggerPress || b.trigger == hid::kTriggerToggle ||
                                 b.trigger > 4);
            if (ImGui::InputInt("##ms", &b.ms, 0, 0)) p.dirty = true;
            // Limited once the field is left rather than while typing, so 7000 ends up as 5000.
            // The test refers to the last item drawn, so it has to come straight after the input
            // field.
            if (ImGui::IsItemDeactivatedAfterEdit()) b.ms = std::clamp(b.ms, 0, 5000);
            ImGui::EndDisabled();
            ImGui::TableSetColumnIndex(4);
            if (ImGui::SmallButton("x")) remove = int(i);
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Runs after the last use of the rows, since it changes the list they refer to.
    if (remove >= 0) remove_panel_binding(host, size_t(remove));
    if (ImGui::Button("Add binding")) add_panel_binding(host);
    // Names pairs in this context that share both input and trigger, six lines at most so the text
    // below is not pushed far down. Three equal bindings give three lines: first and second, first
    // and third, second and third. Bindings whose input kind is 0 are skipped.
    int lines = 0;
    for (size_t i = 0; i < list.size() && lines < 6; ++i) {
        if (list[i].profile != p.context) continue;
        for (size_t j = i + 1; j < list.size() && lines < 6; ++j)
            if (list[j].profile == p.context && list[j].input == list[i].input &&
                list[j].trigger == list[i].trigger && list[i].input.kind) {
                ImGui::TextColored(
                    kOrange, "%s is bound to %s and to %s", hid::input_display_name(list[i].input).c_str(),
                    action_label(list[i].action).c_str(), action_label(list[j].action).c_str());
                ++lines;
            }
    }
    ImGui::TextWrapped("Click an input and press the key or mouse button (or turn the wheel) to bind it, "
                       "Escape cancels. Bindings of a "
                       "context win over the 'all' layer for the same input. Action 'none' switches an input "
                       "off in that context.");
}

// Each box edits its own text in console_text, and the parsed result goes to the settings only
// when the text is valid. The two can therefore differ while someone is typing.
void console_layout_tab() {
    PanelState& p = panel_state();
    ImGui::TextWrapped("What each action presses on the console pad: buttons A B X Y L R ZL ZR PLUS MINUS UP "
                       "DOWN LEFT RIGHT LSTICK RSTICK "
                       "and stick directions LS_UP LS_DOWN LS_LEFT LS_RIGHT RS_UP RS_DOWN RS_LEFT RS_RIGHT, "
                       "joined by +. %s and %s have "
                       "no fixed output (they pick %s to %s).",
                       hid::action_info(31).name, hid::action_info(32).name, hid::action_info(23).name,
                       hid::action_info(26).name);
    const float f = ImGui::GetFontSize();
    if (ImGui::BeginTable("console_out", 2,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInner |
                              ImGuiTableFlags_BordersOuter)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 9.375f * f);
        ImGui::TableSetupColumn("Output", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableHeadersRow();
        // Starts at 1 because action 0 means no input and has no output to set.
        for (int id = 1; id < hid::kActionCount; ++id) {
            ImGui::PushID(id);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextUnformatted(hid::action_info(uint8_t(id)).name);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(-FLT_MIN);
            // Kept in a local because the edit below can set or clear the error. The style pushes
            // and pops would no longer match if the error were tested again; a new error shows its
            // red frame from the next draw.
            const bool bad = !p.console_error[id].empty();
            if (bad) {
                ImGui::PushStyleColor(ImGuiCol_Border, kRed);
                ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
            }
            // 128 is the buffer size handed to ImGui, so each console_text entry must have at
            // least that many bytes.
            if (ImGui::InputText("##out", p.console_text[id], 128)) {
                hid::PadOutput out;
                std::string error;
                // Parsed into a local first, so a half-typed name leaves the last valid output in
                // the settings.
                if (hid::parse_pad_output(p.console_text[id], out, &error)) {
                    p.settings.console[id] = out;
                    p.console_error[id].clear();
                    p.dirty = true;
                } else
                    p.console_error[id] = error;
            }
            if (bad) {
                ImGui::PopStyleVar();
                ImGui::PopStyleColor();
                ImGui::TextColored(kRed, "%s", p.console_error[id].c_str());
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (ImGui::Button("Reset this table to the defaults")) {
        for (int id = 1; id < hid::kActionCount; ++id) {
            hid::PadOutput out;
            // A default that does not parse leaves that action's output unchanged.
            if (hid::parse_pad_output(hid::action_info(uint8_t(id)).default_output, out))
                p.settings.console[id] = out;
        }
        // The boxes show console_text, not the settings, so they need a refresh after the outputs
        // change behind them.
        refresh_console_output_texts();
        p.dirty = true;
    }
}

// Shows the status it is given and changes no settings.
void status_tab(const play::UiStatus& s) {
    ImGui::Text("Context: %s", s.context_name.c_str());
    ImGui::Text("Aim: %s", s.aim_text.c_str());
    ImGui::Text("Mouse captured: %s", s.mouse_captured ? "yes" : "no");
    ImGui::Text("Pitch: %.1f degrees", s.pitch_deg);
    // A count of zero gets its own grey line, which explains why the game is not reading input
    // yet.
    if (s.process_input_calls)
        ImGui::Text("ProcessInput calls: %llu", (unsigned long long)s.process_input_calls);
    else
        ImGui::TextColored(grey(), "ProcessInput calls: 0 (the game has not reached gameplay yet)");
    separator_text("Console pad output");
    static constexpr const char* kNames[] = {"A",    "B",     "X",      "Y",     "L",  "R",
                                             "ZL",   "ZR",    "PLUS",   "MINUS", "UP", "DOWN",
                                             "LEFT", "RIGHT", "LSTICK", "RSTICK"};
    // Runs parallel to kNames and gives each button's bit in pad_buttons. The D-pad bits are not
    // in name order: 0x2001 lights A (bit 0) and UP (bit 13).
    static constexpr int kBits[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 13, 15, 12, 14, 4, 5};
    for (int i = 0; i < 16; ++i) {
        // Breaks the line before every eighth button, giving two rows of eight.
        if (i % 8) ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Button, (s.pad_buttons >> kBits[i]) & 1 ? kGreen : kDark);
        // The buttons serve as lamps, so the click result is not used.
        ImGui::Button(kNames[i], ImVec2(3.5f * ImGui::GetFontSize(), 0));
        ImGui::PopStyleColor();
    }
    ImGui::Text("LS (%5.2f, %5.2f)   RS (%5.2f, %5.2f)", double(s.ls_x), double(s.ls_y), double(s.rs_x),
                double(s.rs_y));
    separator_text("Gamepad");
    if (s.controllers > 0) {
        ImGui::Text("%d open: %s", s.controllers, s.controller_name.c_str());
        ImGui::Text("Gyro: %s    Rumble: %s", s.controller_gyro ? "yes" : "no",
                    s.controller_rumble ? "yes" : "no");
    } else
        ImGui::TextUnformatted("No gamepad open.");
}

// Handed to the Gamepad tab as a callback and drawn from there. It takes no arguments, so it
// reaches the settings through panel_state and sets dirty itself.
void draw_pad_buttons_table() {
    PanelState& p = panel_state();
    separator_text("Pad buttons");
    ImGui::TextWrapped(
        "What each controller button presses on the console pad. Default keeps the built-in layout.");
    if (ImGui::BeginTable("pad_buttons", 2,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInner |
                              ImGuiTableFlags_BordersOuter)) {
        ImGui::TableSetupColumn("Controller button");
        ImGui::TableSetupColumn("Presses on the console pad");
        ImGui::TableHeadersRow();
        for (int i = 0; i < hid::kPadMapButtons; ++i) {
            ImGui::PushID(i);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::TextUnformatted(kHostButtons[i]);
            ImGui::TableSetColumnIndex(1);
            ImGui::SetNextItemWidth(-FLT_MIN);
            // A value that no single choice stands for gives -1. It is shown as a disabled,
            // selected entry and stays stored until another choice is picked.
            const int choice = padmap_choice(p.settings.padmap[i]);
            const char* custom = "Custom (edit in controls.ini)";
            if (ImGui::BeginCombo("##remap", choice >= 0 ? kPadMapChoices[choice] : custom)) {
                if (choice < 0) {
                    ImGui::BeginDisabled();
                    ImGui::Selectable(custom, true);
                    ImGui::EndDisabled();
                }
                for (int c = 0; c < 18; ++c) {
                    // Gives each entry an id of its own, whatever its text.
                    ImGui::PushID(c);
                    if (ImGui::Selectable(kPadMapChoices[c], c == choice) && c != choice) {
                        p.settings.padmap[i] = padmap_value(c);
                        p.dirty = true;
                    }
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    // Only entries that differ are written, so pressing this on the default layout does not set
    // dirty.
    if (ImGui::Button("Reset pad buttons"))
        for (uint64_t& m : p.settings.padmap)
            if (m != hid::kPadMapDefault) m = hid::kPadMapDefault, p.dirty = true;
}

} // namespace

// Draws the prompt choice, then the tabs, all on the shared panel state. Edits go straight into
// its settings and raise dirty; nothing here writes them out.
void draw_panel_controls_page(play::UiHost& host, const play::UiStatus& status) {
    PanelState& p = panel_state();
    static constexpr const char* kStyles[] = {"Console (the game's own)", "Xbox", "PlayStation",
                                              "Keyboard and mouse", "Auto (follows the last used device)"};
    // A reference, so a pick in the list lands directly in the settings. A number above 4 is shown
    // as "Custom" and kept until another style is picked.
    uint8_t& style = p.settings.prompts.style;
    if (ImGui::BeginCombo("Button prompts", style <= 4 ? kStyles[style] : "Custom")) {
        for (uint8_t i = 0; i < 5; ++i)
            if (ImGui::Selectable(kStyles[i], i == style) && i != style) style = i, p.dirty = true;
        ImGui::EndCombo();
    }
    help_tooltip("The button icons in the game's prompts: the game's own console icons, Xbox, PlayStation, "
                 "keyboard and mouse, or Auto to "
                 "follow the device you used last.");
    // Only Auto needs this, since the style in use then depends on the device. The clamp keeps the
    // reported style within the four names.
    if (style == 4) {
        static constexpr const char* kShown[] = {"console", "xbox", "playstation", "keyboard and mouse"};
        ImGui::SameLine();
        ImGui::TextColored(grey(), "showing %s", kShown[std::min<uint8_t>(status.prompt_style_shown, 3)]);
    }
    ImGui::Spacing();
    // Set only if the Console layout tab is drawn this time, then stored at the end so that the
    // next draw can tell whether the tab has just been opened.
    bool console_open = false;
    if (ImGui::BeginTabBar("controls_tabs")) {
        if (ImGui::BeginTabItem("Mouse")) {
            mouse_tab();
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Keyboard and mouse buttons")) {
            bindings_tab(host);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Gamepad")) {
            hid::GamepadPanelStatus pads = hid::gamepad_panel_status();
            // The gamepad rows live in another module, so the pad table is passed in as a callback
            // for them to place.
            pads.draw_pad_button_table = draw_pad_buttons_table;
            if (hid::draw_gamepad_rows(p.settings, pads)) p.dirty = true;
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Console layout")) {
            console_open = true;
            // Refreshed only when the tab opens. Doing it at every draw would overwrite a text
            // that is still being typed and does not parse yet.
            if (!p.console_tab_was_open) refresh_console_output_texts();
            console_layout_tab();
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Status")) {
            status_tab(status);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    p.console_tab_was_open = console_open;
}

} // namespace zelk::ui
