// The overlay's UI renderer on lavapipe with validation and synchronization validation on: one
// frame of draw lists (ImGui's demo window and a Chinese line) drawn by ours and by the shipped
// Vulkan back end of ImGui 1.86 (built here only, with its render pass), compared pixel by
// pixel; then many frames, a resize and the overlay's destruction without a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <imgui.h>

#include "core/config.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "support/rgba_readback.h"
#include "support/shipped_imgui_vulkan.h"

using namespace zelk::gfx;

namespace {

constexpr float kClear[4] = {0.1f, 0.3f, 0.5f, 1.0f};
#define VK (vk_entry_points)

class UiRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        gauges.take();
        zelk::set_setting("gfx", "ui_language", "zh-CN");
        OverlayStart start;
        start.device = device.get();
        start.renderer = &renderer_handle;
        start.swapchain_format = VK_FORMAT_R8G8B8A8_UNORM;
        start.width = 640;
        start.height = 480;
        std::string error;
        overlay = create_overlay(start, &error);
        ASSERT_TRUE(overlay) << error;
        overlay->input.visible = true;
        overlay->menu_window = [](Overlay&) {
            // The demo places itself for a wide display at its first showing: moved into view.
            ImGui::SetWindowPos("Dear ImGui Demo", ImVec2(8, 8), ImGuiCond_Always);
            ImGui::SetWindowSize("Dear ImGui Demo", ImVec2(420, 440), ImGuiCond_Always);
            ImGui::ShowDemoWindow();
            ImGui::SetNextWindowPos(ImVec2(380, 20), ImGuiCond_Always);
            ImGui::Begin("Text");
            ImGui::TextUnformatted(
                "\xe8\xae\xbe\xe7\xbd\xae\xe7\xaa\x97\xe5\x8f\xa3 \xe5\xb8\xa7\xe7\x8e\x87"); // settings
                                                                                              // window, frame
                                                                                              // rate
            ImGui::TextColored(ImVec4(1, 0, 0, 1), "red text");
            ImGui::End();
        };
    }
    void TearDown() override {
        destroy_overlay(overlay);
        gauges.expect_back();
        const ValidationStats v = validation_stats(*device);
        EXPECT_EQ(v.errors, 0u) << v.first_error;
        EXPECT_EQ(vktest::count_of(vktest::log_text(log), "ImGui Vulkan call failed"), 0u);
        vktest::release(device);
    }

    ImDrawData* frame(uint32_t w, uint32_t h, int64_t t) {
        std::lock_guard<std::mutex> lock(overlay->input.ui_mutex);
        return build_overlay_frame(*overlay, w, h, t);
    }

    std::vector<uint8_t> draw(uint32_t w, uint32_t h,
                              const std::function<void(VkCommandBuffer, const Image&)>& fn) {
        bool ok = false;
        auto px = qorn_test::draw_rgba8(*device, w, h, fn, &ok);
        EXPECT_TRUE(ok);
        return px;
    }
    std::vector<uint8_t> draw_ours(ImDrawData* data, uint32_t w, uint32_t h, uint32_t slot = 0) {
        return draw(w, h, [&](VkCommandBuffer cmd, const Image& t) {
            EXPECT_TRUE(record_ui(overlay->ui_renderer, cmd, data,
                                  UiTarget{t.view, VK_FORMAT_R8G8B8A8_UNORM, w, h}, slot, kClear));
        });
    }

    vktest::ObjectGauges gauges;
    std::filesystem::path log;
    std::unique_ptr<Device> device;
    Renderer renderer_handle;
    std::unique_ptr<Overlay> overlay;
};

TEST_F(UiRendererTest, DrawsWhatTheShippedBackEndDrawsWithinOnePerChannel) {
    constexpr uint32_t W = 640, H = 480;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(overlay->input.ui);
    {
        qorn_test::ShippedBackEnd shipped(*device, kClear);
        ASSERT_TRUE(shipped.ok);
        // The shipped back end binds its own atlas copy whatever the commands name; ours reads
        // the texture id, so it is put back to ours before the frame is built.
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(overlay->ui_renderer.font_set));
        ImDrawData* data = nullptr;
        for (int i = 0; i < 10; ++i)
            data = frame(W, H, int64_t(i + 1) * 16666667);
        ASSERT_GT(data->TotalVtxCount, 500);
        const auto ours = draw_ours(data, W, H);
        VkFramebuffer fb = VK_NULL_HANDLE;
        const auto theirs =
            draw(W, H, [&](VkCommandBuffer cmd, const Image& t) { shipped.record(cmd, data, t, W, H, fb); });
        VK.vkDestroyFramebuffer(device->device, fb, nullptr);
        EXPECT_TRUE(shipped.ok);
        int worst = 0;
        size_t differing = 0, red = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            const int diff = std::abs(int(ours[i]) - int(theirs[i]));
            worst = std::max(worst, diff);
            differing += diff > 0;
        }
        for (size_t p = 0; p < ours.size(); p += 4)
            red += ours[p] > 200 && ours[p + 1] < 60 && ours[p + 2] < 60;
        EXPECT_LE(worst, 1) << differing << " channels differ";
        EXPECT_GT(red, 20u); // the coloured text shows
        // The drawing is not just the clear colour.
        size_t cleared = 0;
        for (size_t p = 0; p < ours.size(); p += 4)
            cleared += ours[p] == 26 && ours[p + 1] == 77 && ours[p + 2] == 128;
        EXPECT_LT(cleared, ours.size() / 4 * 9 / 10);
    }
    ImGui::SetCurrentContext(previous);
}

TEST_F(UiRendererTest, ManyFramesAndAResizeWithoutAMessage) {
    for (uint32_t i = 0; i < 120; ++i) {
        const uint32_t w = i < 60 ? 320 : 400, h = i < 60 ? 240 : 300;
        ImDrawData* data = frame(w, h, int64_t(i + 1) * 16666667);
        const auto px = draw_ours(data, w, h, i);
        ASSERT_EQ(px.size(), size_t(w) * h * 4);
    }
    EXPECT_FLOAT_EQ(overlay->ui_scale, 1.0f);
}

} // namespace
