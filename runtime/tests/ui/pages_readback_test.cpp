// Every tab of the settings window and of the settings panel drawn for real on lavapipe at
// 1280 x 720 and 3840 x 2160 (UI scale 2), with validation and synchronisation validation on:
// each tab draws its own picture over the game's, and the layer reports nothing.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/gfx_clients.h"
#include "core/config.h"
#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "support/rgba_readback.h"
#include "support/scratch_dir.h"
#include "support/ui_host_double.h"
#include "ui/menu_pages.h"
#include "ui/setting_rows.h"
#include "ui/settings_panel.h"
#include "ui/settings_window.h"

using namespace zelk;
using namespace zelk::gfx;

namespace {

// Handed to record_ui as the clear colour, so the area under the UI is one flat green and the
// contrast counted in drawn_detail comes from what the UI draws.
constexpr float kClear[4] = {0.0f, 0.5f, 0.0f, 1.0f};

struct Size {
    uint32_t w, h;
    float scale;
};

class PagesReadback : public ::testing::TestWithParam<Size> {
  protected:
    void SetUp() override {
        dir = qorn_test::scratch_dir("pages_readback_");
        open_log((dir / "zelk.log").c_str(), LOG_INFO, 1, 0, 0);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before load_ini reads it.
        std::ofstream(dir / "Tervalis.ini") << "[qorn]\noutput = 3440x1440\n";
        ASSERT_TRUE(load_ini((dir / "Tervalis.ini").c_str()));
        ui::install_menu_pages();
        DeviceOptions options;
        options.validation = 1;
        options.headless = 1;
        std::string reason;
        ASSERT_TRUE(zelk::register_gfx_clients().ok());
        device = create_device(options, &reason);
        ASSERT_TRUE(device) << reason;
        OverlayStart start;
        start.device = device.get();
        start.renderer = &renderer_handle;
        // The same format as the UiTarget in frames(), into which this overlay's renderer later
        // records.
        start.swapchain_format = VK_FORMAT_R8G8B8A8_UNORM;
        start.width = GetParam().w;
        start.height = GetParam().h;
        std::string error;
        overlay = create_overlay(start, &error);
        ASSERT_TRUE(overlay) << error;
        overlay->input.visible = true;
        host.current.bindings.push_back({{1, 20}, 0, 9, 0, 0});
        host.current.bindings.push_back({{1, 20}, 0, 10, 0, 0}); // a conflict line
    }
    void TearDown() override {
        // The overlay goes first: it was built on the device, and whatever the layer reports
        // during its teardown still counts in the statistics read below.
        destroy_overlay(overlay);
        // GoogleTest runs TearDown even after a fatal assertion in SetUp, so the device may be
        // null here.
        if (device) {
            const ValidationStats v = validation_stats(*device);
            EXPECT_EQ(v.errors, 0u) << v.first_error;
            shut_down_device(*device);
        }
    }
    // Builds frames (before each, `each` may pick a tab) and reads the last one back.
    std::vector<uint8_t> frames(int count, const std::function<void()>& each) {
        const uint32_t W = GetParam().w, H = GetParam().h;
        ImDrawData* data = nullptr;
        for (int i = 0; i < count; ++i) {
            // Held for one frame at a time and released before the draw below. It covers the input
            // state as well as the ImGui context.
            std::lock_guard<std::mutex> lock(overlay->input.ui_mutex);
            ImGui::SetCurrentContext(overlay->input.ui);
            // Runs with the overlay's context current and before the frame is built, so a callback
            // can change held buttons or tab bars for this very frame.
            if (each) each();
            // One sixtieth of a second in nanoseconds. The clock is a fixture member, so time goes
            // on rising from one call of frames() to the next within a test.
            t += 16666667;
            data = build_overlay_frame(*overlay, W, H, t);
        }
        bool ok = false;
        // Only the last frame reaches the GPU; the earlier ones just carry the UI state forward.
        // ImGui draw data lasts until its context's next frame, so no frame may be built before
        // this returns.
        auto out = qorn_test::draw_rgba8(
            *device, W, H,
            [&](VkCommandBuffer cmd, const Image& target) {
                EXPECT_TRUE(record_ui(overlay->ui_renderer, cmd, data,
                                      UiTarget{target.view, VK_FORMAT_R8G8B8A8_UNORM, W, H}, 0, kClear));
            },
            &ok);
        EXPECT_TRUE(ok);
        return out;
    }
    // Pixels that are neither the cleared picture nor a flat background: text and widgets.
    static size_t drawn_detail(const std::vector<uint8_t>& p) {
        size_t n = 0;
        // Compares the red byte of every seventh pixel with that of the pixel before it in memory.
        // Starting at byte 4 keeps p[i - 4] in range. A 1280 x 720 picture gives 131657 samples,
        // of which the tests want more than 500 to differ by over 40.
        for (size_t i = 4; i < p.size(); i += 4 * 7)
            if (std::abs(int(p[i]) - int(p[i - 4])) > 40) ++n;
        return n;
    }

    std::filesystem::path dir;
    std::unique_ptr<Device> device;
    Renderer renderer_handle;
    std::unique_ptr<Overlay> overlay;
    qorn_test::UiHostDouble host;
    int64_t t = 0;
};

uint64_t hash_pixels(const std::vector<uint8_t>& p) {
    // Each byte is mixed in by XOR and multiplication, so the order of the bytes matters; the
    // unsigned product wraps modulo 2^64. The tests keep this number instead of the picture, which
    // takes about 33 MB at 3840 x 2160.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : p)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST_P(PagesReadback, EveryWindowTab) {
    overlay->menu_window = [this](Overlay& o) { ui::draw_settings_window(host, o); };
    std::set<uint64_t> pictures;
    for (int tab = 0; tab < 7; ++tab) {
        // R steps to the next tab (past the Mods tab, which shows only while code mods have panels).
        int n = 0;
        // Bit 7 is held in the first of the five frames only, so each pass makes one press, and
        // the released frames let the next pass count as a new one. Tab 0 is drawn without a
        // press.
        const auto p = frames(5, [&] { overlay->input.nav_held = tab > 0 && n++ == 0 ? 1ull << 7 : 0; });
        // Seven passes cover tabs 0 to 5 and 7: the last pass, 6, expects tab 7.
        EXPECT_EQ(ui::row_state().current_tab, tab < 6 ? tab : 7);
        EXPECT_GT(drawn_detail(p), 500u) << "tab " << tab;
        pictures.insert(hash_pixels(p));
    }
    EXPECT_EQ(pictures.size(), 7u) << "each tab draws a picture of its own";
}

TEST_P(PagesReadback, EveryPanelTab) {
    std::function<void()> panel = [this] { ui::draw_settings_panel(host); };
    add_overlay_window(*overlay, "Settings", panel);
    std::set<uint64_t> pictures;
    const char* tabs[] = {"Display", "Graphics", "Controls", "Audio", "About"};
    const char* controls[] = {"Mouse", "Keyboard and mouse buttons", "Gamepad", "Console layout", "Status"};
    auto pick = [](const char* name) {
        ImGuiContext& g = *GImGui;
        // A tab bar enters this pool only once it has been drawn, so a pick before the first frame
        // finds nothing. Calling it before every frame makes up for that. Freed pool slots come
        // back null.
        for (int i = 0; i < g.TabBars.GetMapSize(); ++i)
            if (ImGuiTabBar* b = g.TabBars.TryGetMapData(i))
                for (const ImGuiTabItem& item : b->Tabs)
                    if (std::string(b->GetTabName(&item)) == name) b->NextSelectedTabId = item.ID;
    };
    for (const char* tab : tabs) {
        const auto p = frames(4, [&] { pick(tab); });
        EXPECT_GT(drawn_detail(p), 500u) << tab;
        if (std::string(tab) != "Controls") pictures.insert(hash_pixels(p)); // it shows its Mouse tab, below
    }
    for (const char* tab : controls) {
        const auto p = frames(4, [&] {
            // The loop above ends on About, so the outer tab has to return to Controls before the
            // inner tab bar is drawn and its own pick can show.
            pick("Controls");
            pick(tab);
        });
        EXPECT_GT(drawn_detail(p), 500u) << tab;
        pictures.insert(hash_pixels(p));
    }
    // Four outer tabs, without Controls, and the five tabs inside Controls.
    EXPECT_EQ(pictures.size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PagesReadback, ::testing::Values(Size{1280, 720, 1}, Size{3840, 2160, 2}),
                         [](const auto& info) {
                             // Gives test names such as EveryWindowTab/1280x720. GoogleTest needs
                             // them unique, and the scale is not part of the name, so two sizes
                             // may not differ in scale alone.
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

} // namespace
