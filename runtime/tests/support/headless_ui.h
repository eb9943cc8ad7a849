#pragma once
// A Dear ImGui context with a built font atlas and no renderer, for menu pages: each frame draws
// into one window and hands back the text ImGui's own log captured.
#include <functional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace qorn_test {

class HeadlessUi {
public:
    HeadlessUi() {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 720);
        io.IniFilename = nullptr;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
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
