/*
 * Rebuilds a few newer Dear ImGui calls on the internal window and context state. They read the
 * current window, the last item or this frame's inputs, so they belong inside a running frame, and
 * a tooltip call must directly follow its item.
 */
#include "ui/imgui_compat.h"

#include <cstdarg>

#include <imgui_internal.h>

namespace zelk::ui {

void separator_text(const char* label) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 pos = window->DC.CursorPos;
    const float pad = style.ItemSpacing.x;
    const float height = text.y + style.FramePadding.y * 2;
    const ImRect bb(pos, ImVec2(pos.x + ImGui::GetContentRegionAvail().x, pos.y + height));
    // The space is claimed before the visibility test, so a clipped separator still moves the
    // layout on.
    ImGui::ItemSize(bb.GetSize(), style.FramePadding.y);
    if (!ImGui::ItemAdd(bb, 0)) return;
    const float mid = pos.y + height * 0.5f;
    const ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
    // With an item spacing of 8 the left line covers 0 to 8, the text starts at 16, and the right
    // line starts 8 after the text.
    const float text_x = pos.x + pad * 2;
    window->DrawList->AddLine(ImVec2(pos.x, mid), ImVec2(text_x - pad, mid), line);
    ImGui::RenderText(ImVec2(text_x, pos.y + style.FramePadding.y), label);
    window->DrawList->AddLine(ImVec2(text_x + text.x + pad, mid), ImVec2(bb.Max.x, mid), line);
}

void set_item_tooltip(const char* format, ...) {
    ImGuiContext& g = *GImGui;
    const bool focused = !g.NavDisableHighlight && g.NavId != 0 && g.NavId == g.LastItemData.ID;
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && !focused) return;
    va_list args;
    va_start(args, format);
    ImGui::SetTooltipV(format, args);
    va_end(args);
}

bool pad_pressed(PadPress which) {
    // The order must match PadPress, whose value is the index.
    static constexpr ImGuiNavInput kInputs[] = {ImGuiNavInput_Cancel, ImGuiNavInput_FocusPrev,
                                                ImGuiNavInput_FocusNext};
    const ImGuiIO& io = ImGui::GetIO();
    // The duration is negative while the button is up, exactly 0 in the frame it goes down, and
    // positive afterwards.
    return io.NavInputsDownDuration[kInputs[int(which)]] == 0.0f;
}

void show_nav_cursor() {
    ImGuiContext& g = *GImGui;
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

} // namespace zelk::ui
