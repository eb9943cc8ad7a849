/*
 * Gives code mods a table of drawing functions over ImGui and draws the window they appear in.
 * draw_mods_window opens the window and calls draw_code_mod_panels; draw_mod_panel runs one
 * callback with kTable. The begin and end functions count open tree nodes and disabled blocks in
 * two shared counters, so that what a callback leaves open can be closed and a surplus close is
 * ignored.
 */
#include "ui/mod_ui_table.h"

#include <SDL_keyboard.h>
#include <algorithm>

#include <imgui.h>

#include "gfx/overlay/overlay.h"
#include "ui/imgui_compat.h"
#include "ui/menu_text.h"
#include "ui/settings_window.h"

namespace zelk::ui {

namespace {

// Depth counts for one panel: draw_mod_panel zeroes them before the callback, and ImGui's own
// stacks must not be popped more often than they say.
int g_open_nodes = 0, g_open_disabled = 0;

const char* text_of(const char* t) {
    return t ? t : "";
}
// An empty label would give a widget the ID of its surroundings. Text after ## counts for the ID
// but is not drawn.
const char* label_of(const char* l) {
    return l && *l ? l : "##unnamed";
}

void ui_text(const char* t) {
    ImGui::TextUnformatted(text_of(t));
}
void ui_text_disabled(const char* t) {
    ImGui::TextDisabled("%s", text_of(t));
}
// Red is the top byte and alpha the lowest: 0xFF8000FF gives red 1.0, green 128/255 = 0.50, blue 0
// and alpha 1.0.
void ui_text_colored(uint32_t rgba, const char* t) {
    const ImVec4 c(float(rgba >> 24 & 255) / 255.0f, float(rgba >> 16 & 255) / 255.0f,
                   float(rgba >> 8 & 255) / 255.0f, float(rgba & 255) / 255.0f);
    ImGui::TextColored(c, "%s", text_of(t));
}
// A null value draws nothing and reports no change. Any nonzero number shows as ticked and is
// written back as 1, even without a click.
int32_t ui_checkbox(const char* label, int32_t* value) {
    if (!value) return 0;
    bool on = *value != 0;
    const bool changed = ImGui::Checkbox(label_of(label), &on);
    *value = on ? 1 : 0;
    return changed ? 1 : 0;
}
int32_t ui_slider_float(const char* label, float* value, float min, float max, const char* format) {
    if (!value) return 0;
    return ImGui::SliderFloat(label_of(label), value, min, max, format ? format : "%.2f") ? 1 : 0;
}
int32_t ui_slider_int(const char* label, int32_t* value, int32_t min, int32_t max, const char* format) {
    if (!value) return 0;
    int v = *value;
    const bool changed = ImGui::SliderInt(label_of(label), &v, min, max, format ? format : "%d");
    *value = v;
    return changed ? 1 : 0;
}
int32_t ui_button(const char* label) {
    return ImGui::Button(label_of(label)) ? 1 : 0;
}
void ui_same_line() {
    ImGui::SameLine();
}
void ui_separator(const char* title) {
    if (title && *title)
        separator_text(title);
    else
        ImGui::Separator();
}
void ui_begin_disabled(int32_t disabled) {
    ImGui::BeginDisabled(disabled != 0);
    ++g_open_disabled;
}
void ui_end_disabled() {
    // A close without a matching open is dropped here, because ImGui asserts on an unbalanced
    // EndDisabled.
    if (g_open_disabled <= 0) return;
    ImGui::EndDisabled();
    --g_open_disabled;
}
int32_t ui_tree_node(const char* label, int32_t default_open) {
    // Only an open node pushes onto ImGui's stack, so only a return of 1 is counted and needs
    // ui_tree_pop.
    if (!ImGui::TreeNodeEx(label_of(label), default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0)) return 0;
    ++g_open_nodes;
    return 1;
}
void ui_tree_pop() {
    if (g_open_nodes <= 0) return;
    ImGui::TreePop();
    --g_open_nodes;
}
void ui_tooltip(const char* t) {
    if (t && *t && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", t);
}

constexpr QornModUiApi kTable = {
    120,
    0,
    ui_text,
    ui_text_disabled,
    ui_text_colored,
    ui_checkbox,
    ui_slider_float,
    ui_slider_int,
    ui_button,
    ui_same_line,
    ui_separator,
    ui_begin_disabled,
    ui_end_disabled,
    ui_tree_node,
    ui_tree_pop,
    ui_tooltip,
};
static_assert(sizeof(QornModUiApi) == 120, "the mod UI table is 120 bytes");

} // namespace

const QornModUiApi& mod_ui_table() {
    return kTable;
}

void draw_mod_panel(QornPanelDrawFn draw, void* user) {
    g_open_nodes = 0;
    g_open_disabled = 0;
    if (draw) draw(&kTable, user);
    while (g_open_nodes > 0)
        ui_tree_pop();
    while (g_open_disabled > 0)
        ui_end_disabled();
}

void draw_mods_window(gfx::Overlay& overlay) {
    const float s = overlay.ui_scale > 0 ? overlay.ui_scale : 1.0f;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(16 * s, 72 * s), ImGuiCond_FirstUseEver);
    // Keeps a margin of 16 units beyond the first position: a 1280 x 720 display at scale 1 allows
    // up to 1248 x 632.
    const ImVec2 most(std::max(display.x - 32 * s, 320 * s), std::max(display.y - 88 * s, 200.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(320 * s, 0), most);
    bool open = true;
    if (ImGui::Begin("Mods", &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse)) {
        ImGui::PushItemWidth(260 * s);
        draw_code_mod_panels();
        ImGui::PopItemWidth();
        ImGui::Spacing();
        const char* key =
            overlay.input.mods_key ? SDL_GetScancodeName(SDL_Scancode(overlay.input.mods_key)) : "";
        ImGui::TextDisabled(menu_text("%s closes this window"), key && *key ? key : "?");
    }
    // ImGui wants End after every Begin, even one that returned false.
    ImGui::End();
    if (!open) close_settings_window(overlay);
}

} // namespace zelk::ui
