#include "ui/processor_page.h"

#include "support/headless_ui.h"
#include <gtest/gtest.h>

#include <string>

namespace zelk::ui {
namespace {

// The page in a headless context: one frame of dt seconds, its text as ImGui logs it.
class HeadlessUi {
  public:
    std::string frame(float dt) { return ui_.frame(draw_processor_page, dt); }

  private:
    qorn_test::HeadlessUi ui_;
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
