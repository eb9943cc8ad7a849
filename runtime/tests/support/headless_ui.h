#pragma once
// A Dear ImGui context for the menus' tests and benchmarks without a GPU: no ini file, keyboard
// and pad navigation, the built-in font with its atlas built, and ImGui's log gathered into a
// text (the clipboard form of the log hands each part over).
#include <functional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gfx/overlay/overlay.h"

namespace qorn_test {

inline ImGuiContext* make_headless_ui(std::string* log_text) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.DisplaySize = ImVec2(1280, 720);
    zelk::gfx::add_builtin_ui_font();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.ClipboardUserData = log_text;
    io.SetClipboardTextFn = [](void* text, const char* t) {
        if (text) *static_cast<std::string*>(text) += t;
    };
    return ctx;
}

// The same context owned for a test's scope: each frame draws into one window and hands back
// the text ImGui's own log captured.
class HeadlessUi {
  public:
    HeadlessUi() : ctx_(make_headless_ui(nullptr)) {
        // Pages drawn without input: no navigation, which would want a key map.
        ImGui::GetIO().ConfigFlags &=
            ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
    }
    ~HeadlessUi() { ImGui::DestroyContext(ctx_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    std::string frame(const std::function<void()>& draw, float dt = 1.0f / 60) {
        ImGui::GetIO().DeltaTime = dt;
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(1200, 700));
        ImGui::Begin("menu");
        ImGui::LogToBuffer();
        draw();
        std::string text = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::EndFrame();
        return text;
    }

  private:
    ImGuiContext* ctx_;
};

} // namespace qorn_test
