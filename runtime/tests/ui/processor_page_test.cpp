#include "ui/processor_page.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace zelk::ui {
namespace {

// A context with a built font atlas and no renderer: frames end without drawing anything.
class HeadlessUi {
public:
    HeadlessUi() {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 720);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.IniFilename = nullptr;
    }
    ~HeadlessUi() { ImGui::DestroyContext(ctx_); }
    // One frame of dt seconds with the page in a window; the page's text as ImGui logs it.
    std::string frame(float dt) {
        ImGui::GetIO().DeltaTime = dt;
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(1200, 700));
        ImGui::Begin("menu");
        ImGui::LogToBuffer();
        draw_processor_page();
        std::string text = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::EndFrame();
        return text;
    }

private:
    ImGuiContext* ctx_;
};

TEST(ProcessorPage, MeasuresFirstThenShowsLoadAndMemory) {
    HeadlessUi ui;
    std::string first = ui.frame(1.0f / 60);
    EXPECT_NE(first.find("CPU"), std::string::npos) << first;
    EXPECT_NE(first.find("Load: measuring..."), std::string::npos) << first;
    EXPECT_NE(first.find(" cores"), std::string::npos) << first;
    EXPECT_NE(first.find("Instruction sets: "), std::string::npos) << first;
    EXPECT_NE(first.find("Game code build: not reported."), std::string::npos) << first;
    EXPECT_NE(first.find("console cores"), std::string::npos) << first;
    EXPECT_NE(first.find("Write the CPU details to the log"), std::string::npos) << first;

    // Within half a second of UI time the page keeps its first sample.
    EXPECT_NE(ui.frame(0.3f).find("Load: measuring..."), std::string::npos);
    std::string later = ui.frame(0.3f);
    EXPECT_EQ(later.find("Load: measuring..."), std::string::npos) << later;
    EXPECT_NE(later.find("Load: the game "), std::string::npos) << later;
    EXPECT_NE(later.find("% of the CPU ("), std::string::npos) << later;
    EXPECT_NE(later.find("Memory: the game "), std::string::npos) << later;
    EXPECT_NE(later.find(" GB committed; "), std::string::npos) << later;
}

} // namespace
} // namespace zelk::ui
