// A 3440 x 1440 monitor under Xvfb: SDL2 reports the display and its mode, the Output size list
// gains "This monitor", and a 16:9 output shows the wide-monitor hint on the Graphics tab.
#include <gtest/gtest.h>

#include <fstream>

#include <imgui.h>

#include "core/config.h"
#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "play/host_displays.h"
#include "play/platform_layer.h"
#include "play/xvfb_session.h"
#include "support/headless_ui.h"
#include "support/scratch_dir.h"
#include "ui/menu_pages.h"
#include "ui/page_values.h"

using namespace zelk;

// The test runs in stages that depend on each other: a virtual X screen, the ini file, the
// platform and window, the display queries, then the page drawn from all of these. ASSERT stops it
// where later steps would have nothing to work on.
TEST(WideMonitor, ThisMonitorEntryAndTheHint) {
    xvfb::Session x("3440x1440x24");
    ASSERT_TRUE(x.ok());
    const auto dir = qorn_test::scratch_dir("wide_monitor_");
    open_log((dir / "zelk.log").c_str(), LOG_INFO, 1, 0, 0);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before load_ini reads it.
    std::ofstream(dir / "Tervalis.ini") << "[qorn]\noutput = 1080p\n";
    ASSERT_TRUE(load_ini((dir / "Tervalis.ini").c_str()));
    ASSERT_TRUE(play::platform_init(play::PlatformOptions{false}));
    play::WindowRequest request;
    request.title = "wide-monitor";
    ASSERT_TRUE(play::create_window(request));

    const std::vector<play::HostDisplay> displays = play::host_displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(displays[0].has_mode);
    EXPECT_EQ(displays[0].width, 3440);
    EXPECT_EQ(displays[0].height, 1440);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(play::monitor_pixel_size(&w, &h));
    EXPECT_EQ(w, 3440);
    EXPECT_EQ(h, 1440);
    char label[128];
    ASSERT_TRUE(ui::monitor_label(1, label, sizeof label));
    // Position 0 makes this a prefix check. Monitor numbers start at 1 here, so with one display
    // number 2 must fail and also clear the text left by the first call.
    EXPECT_EQ(std::string(label).find("1: "), 0u) << label;
    EXPECT_NE(std::string(label).find("(3440x1440 @ "), std::string::npos) << label;
    EXPECT_FALSE(ui::monitor_label(2, label, sizeof label));
    EXPECT_STREQ(label, "");

    ui::OutputSizeList list;
    ui::build_output_size_list(list, w, h);
    ASSERT_EQ(list.this_monitor, 12);
    // 3440:1440 reduces to 43:18, about 2.39, so the label names the nearest common shape and not
    // the exact ratio.
    EXPECT_EQ(list.labels[12], "This monitor: 3440 x 1440 (21:9)");

    std::string text;
    ImGuiContext* ctx = qorn_test::make_headless_ui(&text);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags = 0; // no key map here: no keyboard navigation
    for (int i = 0; i < 2; ++i) {
        // Clearing at the start of each pass leaves only the second frame's text for the checks
        // below.
        text.clear();
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(1200, 700));
        ImGui::Begin("page");
        ImGui::LogToClipboard();
        ui::draw_resolution_page();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::Render();
    }
    ImGui::DestroyContext(ctx);
    EXPECT_NE(text.find("This monitor is 3440 x 1440 (21:9). For a wide picture pick This monitor or a 21:9 "
                        "size as Output size."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("16:9  1920 x 1080"), std::string::npos) << text;
    play::shut_down_platform();
}
