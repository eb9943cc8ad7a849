// Dear ImGui for the Windows build: Debian ships it only as a Linux library, so the overlay
// has no context here (GetCurrentContext answers null and nothing is drawn). GetIO still
// hands out one zeroed record, so the input adapter's writes land somewhere harmless.
#include <cstdlib>
#include <cstring>
#include <new>

#include <imgui.h>

ImGuiIO::ImGuiIO() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}
void ImGuiIO::AddFocusEvent(bool) {}
void ImGuiIO::AddInputCharactersUTF8(const char*) {}

namespace ImGui {
namespace {
ImGuiContext* g_context = nullptr;
} // namespace
ImGuiContext* GetCurrentContext() {
    return g_context;
}
void SetCurrentContext(ImGuiContext* ctx) {
    g_context = ctx;
}
ImGuiIO& GetIO() {
    static ImGuiIO io;
    return io;
}
void* MemAlloc(size_t size) {
    return std::malloc(size);
}
void MemFree(void* p) {
    std::free(p);
}
bool Checkbox(const char*, bool*) {
    return false;
}
bool RadioButton(const char*, bool) {
    return false;
}
bool SliderFloat(const char*, float*, float, float, const char*, ImGuiSliderFlags) {
    return false;
}
void Text(const char*, ...) {}
void TextDisabled(const char*, ...) {}
void TextUnformatted(const char*, const char*) {}
void SetTooltip(const char*, ...) {}
bool IsItemHovered(ImGuiHoveredFlags) {
    return false;
}
void SameLine(float, float) {}
void Separator() {}
void TextWrapped(const char*, ...) {}
void TextColored(const ImVec4&, const char*, ...) {}
bool Selectable(const char*, bool, ImGuiSelectableFlags, const ImVec2&) {
    return false;
}
double GetTime() {
    return 0.0;
}
bool BeginTable(const char*, int, ImGuiTableFlags, const ImVec2&, float) {
    return false;
}
void EndTable() {}
void TableSetupColumn(const char*, ImGuiTableColumnFlags, float, ImGuiID) {}
void TableHeadersRow() {}
void TableNextRow(ImGuiTableRowFlags, float) {}
bool TableNextColumn() {
    return false;
}
} // namespace ImGui
