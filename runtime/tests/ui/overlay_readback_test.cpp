// The overlay for real on lavapipe (validation on), read back: the settings window over a
// cleared 1280 x 720 picture, and the Mods window with a mod's panel from its own shared
// library drawing red text through the mod UI table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/gfx_clients.h"
#include "core/config.h"
#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/dynlib.h"
#include "play/host_interfaces.h"
#include "services/mods/mod_panels.h"
#include "support/rgba_readback.h"
#include "support/scratch_dir.h"
#include "support/ui_host_double.h"
#include "ui/mod_ui_table.h"
#include "ui/settings_window.h"

using namespace zelk;
using namespace zelk::gfx;

namespace {

constexpr uint32_t W = 1280, H = 720;
// Half green with no red or blue: 0.5 x 255 = 127.5 reads back as 128, and a red pixel can only
// come from something drawn on top.
constexpr float kClear[4] = {0.0f, 0.5f, 0.0f, 1.0f};

// Builds a headless device and an overlay for each test, draws into an offscreen target, and fails
// the test in TearDown if the validation layers counted an error.
class OverlayReadback : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = qorn_test::scratch_dir("overlay_readback_");
        open_log((dir / "zelk.log").c_str(), LOG_INFO, 1, 0, 0);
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
        // The same format as the target in frames(), since a Vulkan pipeline must match the format
        // it draws to. UNORM also keeps the values linear, so bytes can be worked out by hand.
        start.swapchain_format = VK_FORMAT_R8G8B8A8_UNORM;
        start.width = W;
        start.height = H;
        std::string error;
        overlay = create_overlay(start, &error);
        ASSERT_TRUE(overlay) << error;
        overlay->input.visible = true;
    }
    void TearDown() override {
        // The overlay was created on the device, so it goes first. Reading the statistics between
        // the two steps also counts errors raised while the overlay is destroyed.
        destroy_overlay(overlay);
        // TearDown runs even when an assertion stopped SetUp, so there may be no device.
        if (device) {
            const ValidationStats v = validation_stats(*device);
            EXPECT_EQ(v.errors, 0u) << v.first_error;
            shut_down_device(*device);
        }
    }
    // Frames of the overlay (the last one recorded into a cleared target), read back as RGBA8.
    std::vector<uint8_t> frames(int count) {
        // Stays null unless a frame is built, so count must be at least 1. Only the last frame's
        // draw data is recorded; the earlier ones let ImGui settle sizes it takes from the
        // previous frame.
        ImDrawData* data = nullptr;
        for (int i = 0; i < count; ++i) {
            std::lock_guard<std::mutex> lock(overlay->input.ui_mutex);
            // One sixtieth of a second in nanoseconds. The clock is a member, so a second call
            // would go on from the last frame's time.
            t += 16666667;
            data = build_overlay_frame(*overlay, W, H, t);
        }
        bool ok = false;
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
    // Rows are packed without padding, four bytes a pixel: (640, 300) starts at byte (300 x 1280 +
    // 640) x 4 = 1538560. The pointer is valid only while the vector lives, and the range is not
    // checked.
    static const uint8_t* px(const std::vector<uint8_t>& p, uint32_t x, uint32_t y) {
        return &p[(size_t(y) * W + x) * 4];
    }

    std::filesystem::path dir;
    // Members are destroyed in reverse order, so the overlay is released before the renderer
    // handle and the device whose addresses it was given.
    std::unique_ptr<Device> device;
    Renderer renderer_handle;
    std::unique_ptr<Overlay> overlay;
    qorn_test::UiHostDouble host;
    int64_t t = 0;
};

TEST_F(OverlayReadback, SettingsWindowCoversTheCentredRectangle) {
    overlay->menu_window = [this](Overlay& o) { ui::draw_settings_window(host, o); };
    const auto p = frames(4);
    // The window background (dark, nearly opaque) over the green picture, the picture outside.
    const ImVec4 bg = overlay->base_style.Colors[ImGuiCol_WindowBg];
    // Ordinary alpha blending in 8-bit steps. With a background of 0.1 at alpha 0.9 over 0.5, this
    // gives 255 x (0.09 + 0.05) = 35.7, so 36.
    auto over = [&](float c, float under) { return std::lround(255.0f * (c * bg.w + under * (1 - bg.w))); };
    const long want[3] = {over(bg.x, 0), over(bg.y, 0.5f), over(bg.z, 0)};
    // Inside the 1100.8 x 633.6 rectangle at (89.6, 43.2), away from text and the rounded corners.
    int inside = 0;
    for (uint32_t y : {60u, 300u, 660u})
        for (uint32_t x : {100u, 640u, 1180u}) {
            const uint8_t* c = px(p, x, y);
            inside += std::abs(c[0] - want[0]) <= 1 && std::abs(c[1] - want[1]) <= 1 &&
                      std::abs(c[2] - want[2]) <= 1;
        }
    // Six of the nine points are enough, because some may fall on text or controls. The tolerance
    // of 1 covers rounding in the blend.
    EXPECT_GE(inside, 6);
    // The rectangle ends at x = 1190.4 and y = 676.8, so the first four points lie about five
    // pixels beyond its left, right, top and bottom edges. They must show the clear colour
    // exactly.
    for (auto [x, y] : {std::pair{85u, 300u}, {1195u, 300u}, {640u, 38u}, {640u, 682u}, {5u, 5u}}) {
        const uint8_t* c = px(p, x, y);
        EXPECT_EQ(c[0], 0) << x << "," << y;
        EXPECT_EQ(c[1], 128) << x << "," << y;
        EXPECT_EQ(c[2], 0) << x << "," << y;
    }
}

TEST_F(OverlayReadback, ModPanelDrawsThroughTheTableAndLeavesNothingOpen) {
    std::string error;
    platform::LibHandle lib = platform::open_library(PANEL_MOD_PATH, &error);
    ASSERT_TRUE(lib) << error;
    // The cast checks nothing: the library has to export this plain name with the signature of
    // QornPanelDrawFn.
    auto draw = reinterpret_cast<QornPanelDrawFn>(platform::library_symbol(lib, "test_panel_draw"));
    ASSERT_TRUE(draw);
    services::mods::add_panel("Test panel", "a test", draw, nullptr);
    overlay->input.mods_mode = true;
    overlay->mods_window = [](Overlay& o) { ui::draw_mods_window(o); };
    const auto p = frames(4);
    // Counts nearly pure red pixels. Blended glyph edges fall outside the limits, so the count
    // comes from the solid parts of the text.
    size_t red = 0;
    for (size_t i = 0; i < p.size(); i += 4)
        red += p[i] >= 250 && p[i + 1] <= 5 && p[i + 2] <= 5;
    EXPECT_GT(red, 100u);
    // The mod left two tree nodes and a disabled block open: the next frame starts clean.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // The overlay has its own ImGui context, and the stack size is read from the current one. The
    // previous context is put back afterwards.
    ImGui::SetCurrentContext(overlay->input.ui);
    EXPECT_EQ(ImGui::GetCurrentContext()->DisabledStackSize, 0);
    ImGui::SetCurrentContext(previous);
    // The panel's draw function lives in this library, so it is closed only after the last frame.
    platform::close_library(lib);
}

} // namespace
