// Frame generation at a game present, on lavapipe with a headless renderer: the present hands the
// frame's HUD-less capture over, drawn by the picture's own draw into the frame-generation image
// (letterboxed like the picture), gives the step the rectangle the picture fills; the repeat of
// the last present while the game is silent is a held frame that passes nothing on.
#include "gfx/support/replay_support.h"

#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/present/present_again.h"
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/upscale/frame_gen_present.h"
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

namespace {

using namespace zelk;
using namespace zelk::nvn;
using namespace zelk::gfx::upscale;
using vktest::count_of;

constexpr uint32_t kGrey = 0xFF4080C0u; // bytes C0 80 40 FF
int64_t g_now = 0;

class PresentFrameGen : public replaytest::ReplayTextures {
  protected:
    void begin() {
        nvn_test::install_procs();
        start({{"dlss", "frame_gen", "fsr3"}});
        reset_upscaler_settings();
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
        note_presence(Presence::FrameGenRunning, true);
        nvn::RendererOptions o;
        o.headless_width = 32;
        o.headless_height = 16;
        std::string error;
        renderer = nvn::make_renderer(device.get(), o, &error);
        ASSERT_TRUE(renderer) << error;
        gpu_ctx()->renderer = renderer;
    }
    void TearDown() override {
        drain_render_jobs();
        if (device) release_hudless_handoff(*device);
        if (gpu_ctx()) gpu_ctx()->renderer = nullptr;
        if (renderer) nvn::destroy_renderer(renderer);
        forget_presented();
        set_present_again_clock(nullptr);
        window = {};
        note_presence(Presence::FrameGenRunning, false);
        reset_frame_gen_present();
        ReplayTextures::TearDown();
        reset_upscaler_settings();
    }
    // The window's texture with one value in every texel, and its capture as the replay takes it.
    Texture* window_texture(int32_t w, int32_t h, uint32_t value) {
        Texture* t = texture(w, h);
        t->dirty.store(0);
        for (int32_t i = 0; i < w * h; ++i)
            std::memcpy(block + 0x8000 + 4 * i, &value, 4);
        run([&](CmdList& l) {
            write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + 0x8000, {t}, 0, 0, 0);
        });
        window = Ref<Window>::adopt(new Window);
        window->textures.push_back(Ref<Obj>::share(t));
        return t;
    }
    void capture(Texture* t) {
        submit_and_wait([&](Frame& f) {
            gpu::TexGpu* g = t->gpu;
            ASSERT_TRUE(g && g->image.image);
            ASSERT_TRUE(take_hudless(*device, f.cmd, g->image.image, VkImageLayout(g->current_layout), t->id,
                                     g->width, g->height, g->format, 1));
        });
    }
    // A game present (it waits for the render thread).
    void game_present() { nvn::present(window.get(), 0); }
    // The frame-generation image's texels, read back.
    std::vector<uint32_t> handed_texels() {
        const Img& img = last_hudless_image();
        std::vector<uint32_t> out;
        if (!img.image.image) return out;
        gfx::Buffer down;
        EXPECT_EQ(gfx::alloc_buffer(*device, uint64_t(img.width) * img.height * 4,
                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down),
                  0);
        EXPECT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            general_to_transfer(cmd, img);
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {img.width, img.height, 1};
            gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, img.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &c);
            transfer_to_general(cmd, img);
        }));
        gfx::invalidate_buffer(*device, down);
        out.resize(size_t(img.width) * img.height);
        std::memcpy(out.data(), down.mapped, out.size() * 4);
        gfx::free_buffer(*device, down);
        return out;
    }
    nvn::Renderer* renderer = nullptr;
    Ref<Window> window;
};

TEST_F(PresentFrameGen, TheCaptureIsDrawnLikeThePictureAndARepeatIsAHeldFrame) {
    begin();
    Texture* t = window_texture(8, 8, kGrey);
    capture(t);
    g_now = 1'000'000'000;
    set_present_again_clock([] { return g_now; });
    game_present();
    const uint64_t presents = game_presents();
    EXPECT_EQ(hudless_counts().passed, 1u);
    char line[160];
    std::snprintf(line, sizeof line,
                  "HUD-less colour: the scene before the UI is t%u 8x8 (the presented window texture), "
                  "passed to frame generation "
                  "at 32x16",
                  t->id);
    EXPECT_EQ(count_of(log_text(), line), 1) << log_text();
    EXPECT_TRUE(is_window_texture_id(t->id));

    // The 8 x 8 picture fills the middle 16 x 16 of the 32 x 16 image, as on screen.
    const FrameGenPresent step = last_frame_gen_present();
    EXPECT_EQ(step.extent.width * 100 + step.extent.height, 3216u);
    EXPECT_EQ(std::vector<int32_t>({step.rect.x, step.rect.y, step.rect.width, step.rect.height}),
              std::vector<int32_t>({8, 0, 16, 16}));
    EXPECT_FALSE(step.hold);
    const std::vector<uint32_t> px = handed_texels();
    ASSERT_EQ(px.size(), 32u * 16u);
    const bool bgra = renderer->vk->swapchain_format == VK_FORMAT_B8G8R8A8_UNORM ||
                      renderer->vk->swapchain_format == VK_FORMAT_B8G8R8A8_SRGB;
    const uint32_t grey = bgra ? 0xFFC08040u : kGrey;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const uint32_t v = px[y * 32 + x];
            if (x >= 8 && x < 24)
                ASSERT_EQ(v, grey) << x << "," << y;
            else
                ASSERT_EQ(v & 0x00FFFFFFu, 0u) << "the bars are black: " << x << "," << y;
        }

    // The game goes silent: 30 ms later nothing is repeated, 60 ms later one repeat and only one
    // while it is pending. The repeat is a held frame: no game present, nothing handed over,
    // the step sees a hold.
    capture(t);
    g_now += 30'000'000;
    EXPECT_FALSE(present_again());
    g_now += 30'000'000;
    run_on_render_thread([] {
        EXPECT_TRUE(present_again());
        EXPECT_FALSE(present_again()) << "one repeat at a time";
    });
    run_on_render_thread([] {}); // after the repeat in the render thread's order
    EXPECT_EQ(pending_repeats(), 0);
    EXPECT_EQ(game_presents(), presents);
    EXPECT_EQ(hudless_counts().passed, 1u);
    EXPECT_TRUE(last_frame_gen_present().hold);
    EXPECT_EQ(last_frame_gen_present().presents, step.presents + 1);
    EXPECT_TRUE(present_again()) << "the silence goes on: the next repeat";
    run_on_render_thread([] {});
    EXPECT_EQ(last_frame_gen_present().presents, step.presents + 2);
}

} // namespace
