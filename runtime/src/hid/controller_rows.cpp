/*
 * Draws the pad settings as Dear ImGui widgets that edit the caller's working copy in place, and
 * gathers a summary of the open pads for the closing rows. The widgets' answers for the current
 * frame are merged into the one result that tells the caller its copy changed.
 */
#include "hid/controller_rows.h"

#include "hid/host_gamepads.h"

#include <imgui.h>

namespace zelk::hid {

namespace {

// The sliders edit the double fields through floats.
bool slider(const char* label, double& value, float lo, float hi, bool logarithmic = false) {
    float v = float(value);
    if (!ImGui::SliderFloat(label, &v, lo, hi, "%.2f", logarithmic ? ImGuiSliderFlags_Logarithmic : 0))
        return false;
    // Written back only after an edit: merely drawing the row must not round a stored double such
    // as 0.15 to the nearest float.
    value = v;
    return true;
}

void help(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void hover_tip(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

} // namespace

bool draw_gamepad_rows(PlaySettings& working, const GamepadPanelStatus& status) {
    PlaySettings::Pad& pad = working.pad;
    bool changed = false;
    // A click on the button that is already selected also answers true; the second test keeps it
    // from counting as a change.
    if (ImGui::RadioButton("Buttons by label (Xbox A = console A)", pad.label_abxy) && !pad.label_abxy) {
        pad.label_abxy = true;
        changed = true;
    }
    if (ImGui::RadioButton("Buttons by position (bottom button = console B)", !pad.label_abxy) &&
        pad.label_abxy) {
        pad.label_abxy = false;
        changed = true;
    }
    ImGui::Separator();
    ImGui::TextUnformatted("Sticks and triggers");
    // The |= form runs the slider whatever changed already holds; with || the rows after an edited
    // one would not be drawn in that frame.
    changed |= slider("Left stick dead zone", pad.deadzone, 0.0f, 0.5f);
    help("The stick must move this far from the centre before it counts (a fraction of its travel). Applies "
         "before "
         "the game's own dead zone.");
    changed |= slider("Right stick dead zone", pad.right_deadzone, 0.0f, 0.5f);
    help("The same for the right stick (looking).");
    changed |= slider("Left stick max", pad.stick_max, 0.5f, 1.0f);
    help("How far the left stick must be pushed to count as fully pushed (a fraction of its travel). Lower "
         "it if "
         "your stick never reaches full speed (for example it tops out around 0.95).");
    changed |= ImGui::Checkbox("Invert look (right stick up looks down)", &pad.invert_y);
    hover_tip("Applies in play only; adds to the game's own invert option.");
    // On the logarithmic scale 1.0 lies about 56% along the track (ln 4 / ln 12) instead of 27% on
    // a linear one, so low values get more room.
    changed |= slider("Look sensitivity", pad.look_sens, 0.25f, 3.0f, true);
    hover_tip(
        "Multiplies the right stick while playing. Below 1 the top turning speed is lower; above 1 you reach "
        "it with less stick.");
    changed |= slider("Trigger threshold", pad.trigger_threshold, 0.05f, 1.0f);
    changed |= ImGui::Checkbox("Gyro (six-axis sensor)", &pad.gyro);
    changed |= slider("Gyro scale", pad.gyro_scale, 0.1f, 4.0f, true);
    changed |= ImGui::Checkbox("Rumble", &pad.rumble);
    changed |= slider("Rumble scale", pad.rumble_scale, 0.0f, 2.0f);
    // Calling an empty std::function throws, hence the test. Edits made inside the table do not
    // enter this function's result.
    if (status.draw_pad_button_table) status.draw_pad_button_table();
    ImGui::Separator();
    ImGui::TextUnformatted("Gamepad");
    if (status.open_count > 0)
        ImGui::Text("%d open: %s", status.open_count, status.names.c_str());
    else
        ImGui::TextUnformatted("No gamepad open.");
    ImGui::Text("Gyro available: %s    Rumble available: %s", status.gyro ? "yes" : "no",
                status.rumble ? "yes" : "no");
    return changed;
}

GamepadPanelStatus gamepad_panel_status() {
    GamepadPanelStatus status;
    for (uint32_t id : open_gamepad_ids()) {
        GamepadInfo info;
        if (!gamepad_info(id, info)) continue;
        // The count before the increment decides on the separator, so the first pad gets none. A
        // pad whose info cannot be read is not counted.
        if (status.open_count++) status.names += ", ";
        status.names += info.name;
        status.gyro |= info.gyro != 0;
        status.rumble |= info.rumble != 0;
    }
    return status;
}

} // namespace zelk::hid
