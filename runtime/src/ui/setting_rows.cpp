/*
 * Builds the rows of the settings menus and ties them to keys in the ini file. A row is drawn in a
 * fixed order: row_label stores the help text, the widget is submitted, after_row handles focus
 * and help for that widget, and row_nudge turns left and right into a change. A change to a
 * tracked key goes through save_tracked_key, which notes the old value, writes the file and then
 * runs the key's live operation. The row functions share one RowState, and they read ImGui's last
 * item, so nothing may be submitted between a widget and its after_row.
 */
#include "ui/setting_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "diag/report_threads.h"
#include "ui/imgui_compat.h"
#include "ui/menu_text.h"

namespace zelk::ui {

namespace {

// Each row gives section, key, default, value kind, whether a restart is needed, a readable name
// and the live operation. The keys that need a restart have LiveOp::None. Some others have it too,
// and saving those runs nothing and shows no restart mark.
constexpr TrackedKey kTracked[] = {
    {"qorn", "output", "console", 0, true, "output size", LiveOp::None},
    {"qorn", "ultrawide", "auto", 0, true, "ultrawide", LiveOp::None},
    {"qorn", "render_ratio", "0", 2, false, "render scale", LiveOp::RenderSize0},
    {"qorn", "render", "", 0, false, "fixed render size", LiveOp::RenderSize0},
    {"qorn", "shadow_size", "0", 2, false, "shadow resolution", LiveOp::RenderSize1},
    {"qorn", "quality", "console", 0, false, "quality", LiveOp::RenderSize1},
    {"qorn", "reflections", "full", 0, true, "reflections", LiveOp::None},
    {"qorn", "ambient_occlusion", "1", 1, true, "ambient occlusion", LiveOp::None},
    {"qorn", "crowd_detail", "full", 0, true, "crowd detail", LiveOp::None},
    {"qorn", "scenery_detail", "full", 0, true, "scenery detail", LiveOp::None},
    {"qorn", "npc_distance", "1", 2, true, "NPC limit", LiveOp::None},
    {"qorn", "fps60", "0", 1, false, "60 fps", LiveOp::FrameRate},
    {"qorn", "fps120", "0", 1, false, "120 fps", LiveOp::FrameRate},
    {"qorn", "fps240", "0", 1, false, "240 fps (testing, ini only)", LiveOp::FrameRate},
    {"qorn", "smooth_step", "auto", 0, false, "smooth time step", LiveOp::SmoothStep},
    {"qorn", "frame_fixes", "1", 1, false, "frame-rate fixes", LiveOp::FrameFixes},
    {"qorn", "clock_log", "10", 2, false, "game clock log", LiveOp::None},
    {"dlss", "upscaler", "taau", 0, false, "upscaler", LiveOp::Upscaler},
    {"dlss", "preset", "default", 0, false, "DLSS model", LiveOp::None},
    {"nvn", "shading_rate", "off", 0, false, "scene shading rate", LiveOp::None},
    {"nvn", "dynres", "0", 1, false, "dynamic resolution", LiveOp::DynamicResolution},
    {"nvn", "dynres_target", "0", 2, false, "dynamic resolution target", LiveOp::None},
    {"nvn", "dynres_min", "0.7", 2, false, "dynamic resolution lowest scale", LiveOp::None},
    {"nvn", "dynres_gain", "3", 2, false, "dynamic resolution least gain", LiveOp::None},
    {"dlss", "frame_gen", "0", 0, true, "frame generation", LiveOp::None},
    {"dlss", "sharpness", "0", 2, false, "FSR 3 sharpening", LiveOp::TaauLive},
    {"dlss", "history_weight", "12", 2, false, "TAAU history", LiveOp::TaauLive},
    {"media", "movies", "host", 0, true, "movies", LiveOp::None},
    {"log", "level", "info", 0, false, "log level", LiveOp::None},
    {"gfx", "log_fps", "0", 1, false, "frame rate log", LiveOp::None},
    {"play", "log_status", "0", 1, false, "play status log", LiveOp::None},
    {"input", "jc2_mouse", "auto", 0, false, "mouse controls", LiveOp::None},
    {"diag", "hitch_summary_s", "10", 2, false, "frame summary log", LiveOp::HitchLog},
};
static_assert(std::size(kTracked) == 33, "33 tracked keys");

// Indexed by the value of LiveOp, so the entries must follow the order of the enumerators. The
// length also sets the number of handler slots; a new enumerator without an entry here would index
// past the end of both arrays.
constexpr const char* kLiveNames[] = {"none",
                                      "live_render_size",
                                      "live_render_size",
                                      "reapply_frame_rate",
                                      "live_smooth_step",
                                      "live_frame_fixes",
                                      "live_upscaler",
                                      "live_dynamic_resolution",
                                      "set_taau_live",
                                      "start_hitch_log"};

const ImVec4 kHeading(0.42f, 0.78f, 0.96f, 1.0f);
const ImVec4 kMark(0.86f, 0.62f, 0.34f, 0.85f);

// The recorded start values, under "section.key".
std::map<std::string, std::string>& starts() {
    static std::map<std::string, std::string> m;
    return m;
}

// One handler per operation. An empty function means that none has been set.
std::function<void(const TrackedKey&)>& live_slot(LiveOp op) {
    static std::function<void(const TrackedKey&)> slots[std::size(kLiveNames)];
    return slots[size_t(op)];
}

// Tells whether keyboard or gamepad navigation is on the item just submitted. Items without an id,
// such as plain text, have id 0, so the first test keeps them from matching when nothing is
// focused.
bool nav_focused() {
    ImGuiContext& g = *GImGui;
    return g.NavId != 0 && g.NavId == g.LastItemData.ID;
}

} // namespace

// count may be null. The table is constant, so its rows can be kept by pointer.
const TrackedKey* tracked_keys(size_t* count) {
    if (count) *count = std::size(kTracked);
    return kTracked;
}

// The match is exact, including case. Returns null for a key that is not in the table.
const TrackedKey* find_tracked_key(const char* section, const char* key) {
    for (const TrackedKey& row : kTracked)
        if (!std::strcmp(row.section, section) && !std::strcmp(row.key, key)) return &row;
    return nullptr;
}

// The value is recorded on the first call for a key, not when the program starts, and is not
// replaced afterwards. The first call therefore has to come before the key is first written.
std::string value_at_start(const TrackedKey& row) {
    const std::string name = std::string(row.section) + "." + row.key;
    auto it = starts().find(name);
    if (it == starts().end()) it = starts().emplace(name, get_string(row.section, row.key, row.def)).first;
    return it->second;
}

// Both sides are normalized, so another spelling of the same value is no change. Setting the old
// value again makes this false again.
bool changed_since_start(const TrackedKey& row) {
    if (!row.restart) return false;
    return normalize_setting_value(int(row.kind), value_at_start(row)) !=
           normalize_setting_value(int(row.kind), get_string(row.section, row.key, row.def));
}

bool tracked_is_on(const TrackedKey& row) {
    return setting_is_on(row.section, row.key, row.def, int(row.kind));
}

void set_live_op(LiveOp op, std::function<void(const TrackedKey&)> fn) {
    live_slot(op) = std::move(fn);
}

// A handler set with set_live_op comes first. HitchLog also works without one, through
// start_hitch_log. For the other operations a missing handler is only logged, and the saved value
// waits for the next start.
void run_live_op(const TrackedKey& row) {
    if (row.apply == LiveOp::None) return;
    auto& fn = live_slot(row.apply);
    if (fn) {
        fn(row);
        return;
    }
    if (row.apply == LiveOp::HitchLog) {
        start_hitch_log();
        return;
    }
    log_message(LOG_INFO, "menu", "[%s] %s: %s is not available in this build; it applies at the next start",
                row.section, row.key, kLiveNames[size_t(row.apply)]);
}

RowState& row_state() {
    static RowState s;
    return s;
}

// Puts ", " between items only, so adding "a" and then "b" to an empty list gives "a, b".
void append_listed(std::string& list, const std::string& item) {
    if (!list.empty()) list += ", ";
    list += item;
}

bool save_tracked_key(const TrackedKey& row, const std::string& value, bool run_apply) {
    // Called for its side effect: it records the start value before the file is written. Without
    // it a later first call would record the new value, and the restart note would not appear.
    value_at_start(row);
    std::string error;
    RowState& st = row_state();
    // Without an ImGui context there is no clock, so the time counts as 0 and saving still works.
    const double now = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
    // If writing fails the live operation is not run, so the game does not take on a value the
    // file does not hold. The error message is given 8 seconds, a success 4.
    if (!save_setting(row.section, row.key, value, &error)) {
        log_message(LOG_WARN, "menu", "cannot write [%s] %s: %s", row.section, row.key, error.c_str());
        st.save_message = std::string("Could not save [") + row.section + "] " + row.key + ": " + error;
        st.save_error = true;
        st.save_until = now + 8.0;
        return false;
    }
    if (run_apply) run_live_op(row);
    log_message(LOG_INFO, "menu", "[%s] %s = %s written to %s%s", row.section, row.key, value.c_str(),
                ini_path_in_use().c_str(), row.restart ? " (applies on restart)" : "");
    st.save_message = std::string("Saved [") + row.section + "] " + row.key + " = " + value +
                      (row.restart ? "  (applies on restart)" : "");
    st.save_error = false;
    st.save_until = now + 4.0;
    return true;
}

void section_heading(const char* text) {
    ImGui::Spacing();
    ImGui::TextColored(kHeading, "%s", menu_text(text));
}

// If this returns true the caller must end the table with ImGui::EndTable; if false it must not.
bool begin_rows_table(const char* id) {
    if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_PadOuterX))
        return false;
    ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthStretch, 0.42f);
    ImGui::TableSetupColumn("##value", ImGuiTableColumnFlags_WidthStretch, 0.58f);
    return true;
}

// Starts a row and leaves the cursor in the value column, ready for the widget. Only a restart
// value of 1 draws the mark.
void row_label(const char* label, int restart, const char* help) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(menu_text(label));
    if (restart == 1) {
        ImGui::SameLine();
        ImGui::TextColored(kMark, "%s", menu_text("restart"));
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s",
                              menu_text("Applies on restart: the game reads this once, when it starts."));
    }
    ImGui::TableSetColumnIndex(1);
    // A negative width is measured from the right edge, so the next widget fills the column.
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Only stored here. after_row copies it to help_line if this row turns out to be hovered or
    // focused.
    row_state().row_help = help ? menu_text(help) : "";
}

// Returns -1 for left, 1 for right and 0 for neither, for the item just submitted. While the item
// is active the keys belong to the widget itself, so nothing is reported. A held key repeats, and
// left wins if both are down.
int row_nudge() {
    if (!nav_focused() || ImGui::IsItemActive()) return 0;
    const ImGuiIO& io = ImGui::GetIO();
    auto pressed = [&](ImGuiNavInput nav, ImGuiKey key) {
        return ImGui::IsNavInputTest(nav, ImGuiInputReadMode_Repeat) ||
               ImGui::IsKeyPressed(io.KeyMap[key], true);
    };
    int n = 0;
    if (pressed(ImGuiNavInput_DpadLeft, ImGuiKey_LeftArrow))
        n = -1;
    else if (pressed(ImGuiNavInput_DpadRight, ImGuiKey_RightArrow))
        n = 1;
    if (n) {
        // The press belongs to the row: the navigation does not move with it.
        ImGuiContext& g = *GImGui;
        g.NavMoveDir = ImGuiDir_None;
        ImGui::NavMoveRequestCancel();
    }
    return n;
}

void after_row() {
    RowState& st = row_state();
    ImGuiContext& g = *GImGui;
    const bool disabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    // Gives the focus to the first row that can take it on the remembered tab. A disabled row is
    // passed over and leaves focus_first set, so the next enabled row gets the focus.
    if (st.focus_first && st.current_tab == st.remembered_tab && !disabled) {
        ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
        ImGui::SetItemDefaultFocus();
        show_nav_cursor();
        st.focus_first = false;
    }
    // Disabled rows count as hovered too, so their help can still be read.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || nav_focused())
        st.help_line = st.row_help;
}

bool choice_row(const char* id, int* index, const char* const* labels, int count, const char* none_text,
                bool keep_none_text) {
    // An index outside the labels, such as -1, shows none_text. keep_none_text shows that text as
    // it is, without the menu_text lookup.
    const char* preview = (*index >= 0 && *index < count)
                              ? menu_text(labels[*index])
                              : (keep_none_text ? none_text : menu_text(none_text));
    bool changed = false;
    if (ImGui::BeginCombo(id, preview, ImGuiComboFlags_HeightLarge)) {
        for (int i = 0; i < count; ++i) {
            const bool selected = i == *index;
            ImGui::PushID(i);
            if (ImGui::Selectable(menu_text(labels[i]), selected) && i != *index) {
                *index = i;
                changed = true;
            }
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    after_row();
    const int n = row_nudge();
    if (n) {
        const int next = std::clamp(*index > 0 ? *index + n : n, 0, count - 1);
        // At either end the limited step gives the old index again, so no change is reported: with
        // three labels, right from index 2 stays at 2.
        if (next != *index) {
            *index = next;
            changed = true;
        }
    }
    return changed;
}

bool checkbox_row(const char* id, bool* flag) {
    bool changed = ImGui::Checkbox(id, flag);
    after_row();
    const int n = row_nudge();
    // Right means on and left means off, so pressing right on a box that is already checked
    // changes nothing.
    if (n && (n > 0) != *flag) {
        *flag = n > 0;
        changed = true;
    }
    return changed;
}

// Separates moving from finishing. edited is true in each frame in which the widget moves the
// value, while the return value is true once, when the edit ends or a nudge changes the value. A
// caller that saves on the return value does not write the file on every frame of a drag.
bool slider_row(const char* id, double* value, double min, double max, double step, const char* format,
                bool* edited) {
    const bool moved = ImGui::SliderScalar(id, ImGuiDataType_Double, value, &min, &max, format,
                                           ImGuiSliderFlags_AlwaysClamp);
    if (edited) *edited = moved;
    bool committed = ImGui::IsItemDeactivatedAfterEdit();
    after_row();
    const int n = row_nudge();
    if (n) {
        // Moves by one step and snaps to a multiple of step, counted from zero: 0.33 with a step
        // of 0.05 gives 7.6 steps, rounded to 8, so 0.40. step must not be zero. The limits come
        // last, so the result can be min or max even if that is no multiple.
        const double next = std::clamp(std::round((*value + n * step) / step) * step, min, max);
        if (next != *value) {
            *value = next;
            committed = true;
        }
    }
    return committed;
}

// With a null help the text set by the last row_label stays in use.
bool button_row(const char* label, const char* help) {
    if (help) row_state().row_help = menu_text(help);
    const bool pressed = ImGui::Button(menu_text(label));
    after_row();
    return pressed;
}

// Draws the value as plain text with the name of its variable if the environment sets the key.
// True tells the caller to draw no control.
bool env_override_text(const TrackedKey& row) {
    const char* source = setting_source(row.section, row.key);
    if (!source || std::strcmp(source, "env") != 0) return false;
    ImGui::Text(menu_text("%s (set by %s)"), get_string(row.section, row.key, row.def).c_str(),
                env_name_for(row.section, row.key).c_str());
    return true;
}

void tracked_choice_row(const TrackedKey& row, const char* label, const char* help, const char* const* labels,
                        const char* const* values, int count, const char* none_text) {
    row_label(label, row.restart ? 1 : 0, help);
    if (env_override_text(row)) return;
    const int kind = int(row.kind);
    const std::string now = normalize_setting_value(kind, get_string(row.section, row.key, row.def));
    int index = -1;
    // The values are compared in normalized form. If none matches, index stays -1 and the row
    // shows none_text.
    for (int i = 0; i < count; ++i)
        if (normalize_setting_value(kind, values[i]) == now) index = i;
    // The choice rows share the id "##v", so the key is pushed to tell them apart.
    ImGui::PushID(row.key);
    if (choice_row("##v", &index, labels, count, none_text)) save_tracked_key(row, values[index], true);
    ImGui::PopID();
    if (row.restart && changed_since_start(row)) {
        const std::string start = value_at_start(row);
        // The note names the running value by its label, or by the raw text if it is not one of
        // the choices.
        std::string running = start;
        for (int i = 0; i < count; ++i)
            if (normalize_setting_value(kind, values[i]) == normalize_setting_value(kind, start))
                running = menu_text(labels[i]);
        ImGui::TextColored(ImVec4(1.0f, 0.66f, 0.26f, 1.0f), menu_text("Applies on restart (running: %s)"),
                           running.c_str());
    }
}

} // namespace zelk::ui
