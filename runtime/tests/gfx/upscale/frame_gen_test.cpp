// Frame generation around the present: the vsync table, the picture rectangle, the state codes
// and the switching rule; the HUD-less rules and ranks; an sRGB capture copied byte for byte into
// its UNORM twin on lavapipe.
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/process.h"

#include <cmath>
#include <cstring>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using vktest::count_of;

// The five calls share state: vsync_paused() tells the outcome of the latest check, and the log
// lines are counted over the whole sequence. The order of the calls therefore matters.
TEST(FrameGen, VsyncTableAndItsLines) {
    const auto log = vktest::open_test_log();
    // Half of 60 Hz is 30, and the result lies 0.015 below it. A limit of 30 is thus lowered
    // slightly rather than treated as too fast.
    EXPECT_NEAR(frame_gen_vsync_check(30, true, 60, true), 29.985, 1e-9);
    EXPECT_FALSE(vsync_paused());
    // Two frames for each of 40 need 80 Hz, more than the display has. The limit comes back
    // unchanged and generation pauses instead, and the same 80 appears in the logged advice.
    EXPECT_EQ(frame_gen_vsync_check(40, true, 60, true), 40);
    EXPECT_TRUE(vsync_paused());
    // The same limit with vsync off lifts the pause, since the refresh no longer bounds the frames
    // shown.
    EXPECT_EQ(frame_gen_vsync_check(40, false, 60, true), 40);
    EXPECT_FALSE(vsync_paused());
    EXPECT_NEAR(frame_gen_vsync_check(0, true, 60, true), 29.985, 1e-9)
        << "no limit: just under half the refresh";
    EXPECT_EQ(frame_gen_vsync_check(100, true, 60, false), 100) << "generation not running";
    const std::string t = vktest::log_text(log);
    EXPECT_EQ(count_of(t, "the display's 60 Hz cannot show two frames for each of the game's 40: turn vsync "
                          "off (or use a display of at least 80 Hz)"),
              1);
    // Two calls gave 29.985, yet the line is expected once. The text searched stops at 29.9, so
    // the rounding of the later digits does not matter.
    EXPECT_EQ(count_of(t, "frame generation with vsync on a 60 Hz display: the game renders at most 29.9"),
              1);
}

TEST(FrameGen, PictureRectangle) {
    struct Case {
        uint32_t W, H, w, h, lw, lh;
        bool keep;
        int32_t x, y, width, height;
    };
    // The second row centres 1080 lines in 1200, so (1200 - 1080) / 2 = 60 above; the third
    // centres 1440 in 1920, so 240 at the left, and the fourth stretches the same picture because
    // the shape is not kept. In the last row 4000x1000 alone would give 1920x480, but the non-zero
    // 1280x720 supplies the shape, and that 16:9 fills the window.
    const Case cases[] = {
        {1920, 1080, 1280, 720, 0, 0, true, 0, 0, 1920, 1080},
        {1920, 1200, 1920, 1080, 0, 0, true, 0, 60, 1920, 1080},
        {1920, 1080, 1440, 1080, 0, 0, true, 240, 0, 1440, 1080},
        {1920, 1080, 1440, 1080, 0, 0, false, 0, 0, 1920, 1080},
        {1920, 1080, 4000, 1000, 1280, 720, true, 0, 0, 1920, 1080},
    };
    for (const Case& c : cases) {
        const Rect r = letterbox_rect(c.W, c.H, c.w, c.h, c.lw, c.lh, c.keep);
        // The four numbers are compared as one vector, so a failure prints the whole rectangle
        // rather than a single side.
        EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}),
                  std::vector<int32_t>({c.x, c.y, c.width, c.height}))
            << c.W << "x" << c.H << " " << c.w << "x" << c.h;
    }
}

TEST(FrameGen, StateCodesRatioAndSwitching) {
    struct Case {
        const char* name;
        FrameGenFacts f;
        uint8_t state, reason;
    };
    FrameGenFacts off;
    // The facts are built in chains, each copied from an earlier one with a few fields changed. A
    // change to one of the early sets therefore reaches the cases derived from it.
    FrameGenFacts fsr_missing;
    fsr_missing.mode = 3;
    FrameGenFacts fsr_waiting = fsr_missing;
    fsr_waiting.fsr3_dll = fsr_waiting.fsr3_ready = true;
    // Generating differs from waiting by a finished measurement in which 120 frames were shown for
    // 60 of the game's.
    FrameGenFacts fsr_generating = fsr_waiting;
    fsr_generating.measured = true;
    fsr_generating.game = 60;
    fsr_generating.shown = 120;
    // The files are present and support was checked, but dlssg_available keeps its default, which
    // yields the refused state 6. The next set makes it available and takes the focus away, which
    // yields a pause with reason 4.
    FrameGenFacts dlssg_failed;
    dlssg_failed.mode = 1;
    dlssg_failed.dlssg_files = dlssg_failed.support_checked = true;
    FrameGenFacts dlssg_unfocused = dlssg_failed;
    dlssg_unfocused.dlssg_available = true;
    dlssg_unfocused.has_focus = false;
    const Case cases[] = {{"off", off, 1, 0},
                          {"no FSR 3 DLL", fsr_missing, 7, 0},
                          {"FSR 3 waiting", fsr_waiting, 2, 0},
                          {"FSR 3 generating", fsr_generating, 4, 0},
                          {"DLSS-G refused", dlssg_failed, 6, 0},
                          {"DLSS-G without focus", dlssg_unfocused, 5, 4}};
    for (const Case& c : cases) {
        // Each update replaces the published state that live_frame_gen_state() returns. The checks
        // after the loop see what the last case, the one without focus, left behind.
        update_frame_gen_status(c.f);
        const LiveFrameGenState s = live_frame_gen_state();
        EXPECT_EQ(s.fg_state, c.state) << c.name;
        EXPECT_EQ(s.fg_reason, c.reason) << c.name;
    }
    // Only the fourth case sets measured, and two more updates without it follow. The flag is
    // expected to outlive them.
    EXPECT_TRUE(live_frame_gen_state().fg_measured) << "kept once a window had game frames";
    EXPECT_STREQ(frame_gen_state_text(5), "paused");
    EXPECT_STREQ(frame_gen_pause_text(4), "the game window does not have the focus");
    EXPECT_EQ(live_frame_gen_state().fg_generated, 0u);
    // The ratio is 120 / 60 = 2, but it counts only if generation was on for at least half of the
    // 60 game frames. 29 is just below that bound and gives 0; 30 meets it.
    EXPECT_EQ(window_ratio(120, 60, 29), 0.0f) << "on for fewer than half the frames";
    EXPECT_EQ(window_ratio(120, 60, 30), 2.0f);

    // The first argument says whether the present is eligible, the second whether the picture's
    // shape is new. The calls form one sequence on one object, because switching on takes two
    // eligible presents in a row.
    FrameGenSwitch sw;
    EXPECT_FALSE(sw.present(true, false));
    EXPECT_TRUE(sw.present(true, false)) << "on at the second eligible present";
    // A new shape counts a restart but still returns true, so no present is lost to it.
    EXPECT_TRUE(sw.present(true, true));
    EXPECT_EQ(sw.restarts(), 1u) << "a new shape switches off and on within the present";
    // One ineligible present switches off at once and clears the count, so the next eligible one
    // still returns false and the one after it true.
    EXPECT_FALSE(sw.present(false, false)) << "off at a held present";
    EXPECT_FALSE(sw.present(true, false));
    EXPECT_TRUE(sw.present(true, false));
}

TEST(Hudless, RulesAndRanks) {
    // The evaluated picture (1280x720) and the presented region (1920x1080) differ on purpose, so
    // that a candidate's size tells which of the two rules accepted it.
    HudlessFrame f;
    f.window_presented = true;
    f.window_nvn_format = 38;
    f.window_vk_format = f.window_table_vk_format = VK_FORMAT_R8G8B8A8_UNORM;
    f.evaluated_width = 1280;
    f.evaluated_height = 720;
    f.region_width = 1920;
    f.region_height = 1080;
    HudlessCandidate offscreen{7,     1280, 720, 38, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                               false, true, true};
    // The window texture is a valid candidate although its last flag is false. The offscreen
    // target is refused once plain_write_after is cleared, so that demand does not apply to the
    // window texture.
    HudlessCandidate window{9,    1920, 1080, 38, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                            true, true, false};
    struct Case {
        const char* name;
        HudlessCandidate c;
        bool candidate;
        int32_t rank;
        const char* reason;
    };
    // The variants below start from a candidate that passes and spoil one property each, so that
    // the reason returned can be pinned to it.
    HudlessCandidate no_blend = window;
    no_blend.blends = false;
    HudlessCandidate small_window = window;
    small_window.width = 1280;
    HudlessCandidate no_plain = offscreen;
    no_plain.plain_write_after = false;
    HudlessCandidate promoted = offscreen; // an sRGB NVN format held in a promoted image format
    // vk_format stays UNORM and equal to the window's, so a comparison of image formats alone
    // would accept this target. The NVN format, 39 against 38, is what refuses it.
    promoted.nvn_format = 39;
    promoted.table_vk_format = VK_FORMAT_R8G8B8A8_SRGB;
    HudlessCandidate odd_size = offscreen;
    // 1000 matches neither 1280 nor 1920, so both size rules fail.
    odd_size.width = 1000;
    const Case cases[] = {
        {"no blending", no_blend, false, 0, "the draw does not blend into it"},
        {"small window", small_window, false, 0, "a window texture smaller than the region presented"},
        {"window", window, true, 3, "the window texture itself, of the region presented's size"},
        {"no plain write", no_plain, false, 0, "no draw without blending wrote it after the evaluation"},
        {"promoted", promoted, false, 0, "its NVN format is not the window texture's"},
        {"odd size", odd_size, false, 0,
         "its size is neither the evaluated picture's nor the region presented's"},
        {"offscreen", offscreen, true, 2, "an offscreen target of the evaluated picture's size"},
    };
    for (const Case& c : cases) {
        // The last two arguments are the rank and id of the target held so far. With 0 and 0
        // nothing is held, so any valid candidate is taken and take must equal candidate.
        const HudlessVerdict v = judge_hudless(f, c.c, 0, 0);
        EXPECT_EQ(v.candidate, c.candidate) << c.name;
        EXPECT_EQ(v.rank, c.rank) << c.name;
        // rfind with position 0 can match only at the start, so the reason may carry details after
        // the expected text.
        EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << c.name << ": " << v.reason;
        EXPECT_EQ(v.take, c.candidate) << c.name;
    }
    // Two rank-2 targets: the later wins, unless the earlier is the accepted one; rank 4 stays.
    HudlessCandidate later = offscreen;
    later.id = 8;
    EXPECT_TRUE(judge_hudless(f, later, 2, 7).take);
    // Once target 7 is accepted, a rival of equal rank no longer replaces it, even though the held
    // rank is passed as 2: the id alone protects it.
    f.accepted_target = 7;
    EXPECT_FALSE(judge_hudless(f, later, 2, 7).take);
    // The accepted target is raised from rank 2 to 4, so it displaces target 8, which is held at
    // rank 2. In the two checks after it, neither an offscreen target (2) nor the window texture
    // (3) displaces a held rank 4.
    const HudlessVerdict accepted = judge_hudless(f, offscreen, 2, 8);
    EXPECT_EQ(accepted.rank, 4);
    EXPECT_TRUE(accepted.take);
    EXPECT_FALSE(judge_hudless(f, later, 4, 7).take);
    EXPECT_FALSE(judge_hudless(f, window, 4, 7).take);
}

TEST(Hudless, SrgbCaptureCopiedByteForByteIntoUnorm) {
    vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // 8 x 4 texels of four bytes make 128 bytes, the size of both buffers.
    constexpr uint32_t W = 8, H = 4;
    gfx::Image src;
    gfx::ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_SRGB;
    d.width = W;
    d.height = H;
    d.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(gfx::alloc_image(*device, d, src), 0);
    gfx::Buffer up, down;
    ASSERT_EQ(gfx::alloc_buffer(*device, W * H * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD, up),
              0);
    ASSERT_EQ(
        gfx::alloc_buffer(*device, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down),
        0);
    // 37 is odd, so the 128 values taken modulo 256 are all different: 11, 48, 85 and so on. A
    // shifted, swapped or gamma-converted byte therefore cannot pass unnoticed.
    std::vector<uint8_t> bytes(W * H * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 37 + 11);
    std::memcpy(up.mapped, bytes.data(), bytes.size());
    // Mapped memory need not be coherent, so the bytes are flushed before the submission that
    // reads them. The invalidate before the comparison does the same for the way back.
    gfx::flush_buffer(*device, up);
    Img copy;
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        auto& vk = gfx::vk_entry_points;
        gfx::image_barrier(cmd, src.image,
                           {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                           {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT});
        // The zero row length and image height mean tightly packed rows, as in the byte vector.
        // The same region is used for the upload and the readback.
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {W, H, 1};
        vk.vkCmdCopyBufferToImage(cmd, up.buffer, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        // copy_hudless is not told a layout, so the source is brought to TRANSFER_SRC_OPTIMAL with
        // the upload finished before the call.
        gfx::image_barrier(cmd, src.image,
                           {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT},
                           {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT});
        ASSERT_TRUE(copy_hudless(*device, cmd, src.image, W, H, VK_FORMAT_R8G8B8A8_SRGB, copy));
        // The copy rests in the GENERAL layout between uses. It is moved to a transfer layout for
        // the readback and then moved back, so the image is again as its other users expect it.
        general_to_transfer(cmd, copy);
        vk.vkCmdCopyImageToBuffer(cmd, copy.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1,
                                  &c);
        transfer_to_general(cmd, copy);
    }));
    // An image copy between the sRGB and UNORM formats moves the bits as they are, whereas a blit
    // would decode the sRGB values to linear. The format and the bytes are checked separately
    // because either could be wrong alone.
    EXPECT_EQ(copy.format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
    gfx::invalidate_buffer(*device, down);
    EXPECT_EQ(std::memcmp(down.mapped, bytes.data(), bytes.size()), 0);
    // The copy and the source may go only when no submission uses them any more. The validation
    // counts are taken after the frees and before the device disappears.
    gfx::wait_idle(*device);
    retire(*device, copy);
    gfx::free_image(*device, src);
    gfx::free_buffer(*device, up);
    gfx::free_buffer(*device, down);
    const gfx::ValidationStats vs = gfx::validation_stats(*device);
    EXPECT_EQ(vs.errors + vs.warnings, 0u) << vs.first_error;
    vktest::release(device);
}

// The output pass's draw, as a test stand-in: the target cleared to green over the region.
bool clear_green(VkCommandBuffer cmd, const Img&, uint32_t w, uint32_t h, const Img& target) {
    VkRenderingAttachmentInfo a =
        gfx::vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    // The target must already be in the colour attachment layout when this is called, as no
    // barrier is recorded here.
    a.imageView = target.image.view;
    a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // No draw is recorded: the load operation does the painting, and it is confined to renderArea.
    // Texels outside w x h keep what they had.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Green is the second byte in both RGBA and BGRA order, so the readback check does not depend
    // on the channel order of the target.
    a.clearValue.color.float32[1] = 1.0f;
    a.clearValue.color.float32[3] = 1.0f;
    VkRenderingInfo ri = gfx::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &a;
    gfx::vk_entry_points.vkCmdBeginRendering(cmd, &ri);
    gfx::vk_entry_points.vkCmdEndRendering(cmd);
    return true;
}

TEST(Hudless, HandOffDrawsAUsableCaptureAndCountsTheOthers) {
    const auto log = vktest::open_test_log();
    // The hand-off depends on process-wide state: the mode from the settings and the note that
    // generation runs. The note is cleared again at the end so that later tests do not inherit it.
    platform::set_env(env_name_for("dlss", "frame_gen").c_str(), "fsr3");
    invalidate_setting_cache();
    reset_upscaler_settings();
    note_presence(Presence::FrameGenRunning, true);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    constexpr uint32_t W = 8, H = 4;
    gfx::Image src;
    gfx::ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_UNORM;
    d.width = W;
    d.height = H;
    d.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(gfx::alloc_image(*device, d, src), 0);
    gfx::Buffer down;
    ASSERT_EQ(
        gfx::alloc_buffer(*device, 16 * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down),
        0);
    // src is left in TRANSFER_DST_OPTIMAL. Each capture below is told that same layout, so
    // take_hudless has to return the image to it for the next frame to be valid.
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        gfx::image_barrier(cmd, src.image,
                           {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                           {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT});
        VkClearColorValue red{};
        red.float32[0] = red.float32[3] = 1.0f;
        const VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        gfx::vk_entry_points.vkCmdClearColorImage(cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red,
                                                  1, &r);
    }));
    // The window owns textures 5 and 6, and 5 is the one presented. The 8x4 texture goes to a 16x8
    // extent, so the image handed over differs in size from the capture.
    HudlessPresent p;
    p.presented_id = 5;
    p.texture_width = W;
    p.texture_height = H;
    p.extent = {16, 8};
    p.format = VK_FORMAT_B8G8R8A8_UNORM;
    p.draw = clear_green;
    p.window_ids = {5, 6};
    p.vk_format = VK_FORMAT_R8G8B8A8_UNORM;
    // One frame: the capture during the replay, the hand-off at the present.
    auto frame = [&](uint32_t captured, uint32_t drawn_into, bool hold = false) {
        ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            // A captured id of 0 stands for a frame without a capture, and a drawn_into id of 0
            // for a capture that was not drawn into another texture.
            if (captured) {
                ASSERT_TRUE(take_hudless(*device, cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                         captured, W, H, d.format, 1));
                if (drawn_into) note_hudless_drawn_into(drawn_into);
            }
            // p is shared by all the frames, so hold is written each time; otherwise a held frame
            // would affect those after it.
            p.hold = hold;
            hand_off_hudless(*device, cmd, p);
        }));
    };
    frame(5, 0); // the presented texture itself
    EXPECT_EQ(hudless_counts().passed, 1u);
    EXPECT_EQ(count_of(vktest::log_text(log),
                       "HUD-less colour: the scene before the UI is t5 8x4 (the presented window texture), "
                       "passed to frame generation at 16x8"),
              1);
    // What the draws' selection reads of the present.
    const HudlessFrame facts = hudless_facts().frame;
    EXPECT_TRUE(facts.window_presented);
    EXPECT_EQ(facts.window_vk_format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
    // Packs both sides into one number: 8 * 100 + 4 = 804.
    EXPECT_EQ(facts.region_width * 100 + facts.region_height, 804u);
    // Texture 6 was not presented but is listed in window_ids, and that is enough to count as a
    // window texture.
    EXPECT_TRUE(is_window_texture_id(6));
    EXPECT_FALSE(is_window_texture_id(9));
    const Img& handed = last_hudless_image();
    ASSERT_TRUE(handed.image.image);
    EXPECT_EQ(handed.width, 16u);
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        general_to_transfer(cmd, handed);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {16, 8, 1};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, handed.image.image,
                                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &c);
        transfer_to_general(cmd, handed);
    }));
    gfx::invalidate_buffer(*device, down);
    const auto* px = static_cast<const uint8_t*>(down.mapped);
    // The source was cleared to red, so green can come only from p.draw. The second index is texel
    // (7, 3) in rows of 16: (3 * 16 + 7) * 4 + 1 = 221.
    EXPECT_EQ(px[0 * 4 + 1], 255) << "drawn over the presented region";
    EXPECT_EQ(px[(3 * 16 + 7) * 4 + 1], 255);

    // The capture of 6 went into 9 while 5 was presented, so it does not belong to what is on
    // screen. It is counted and logged but not handed over.
    frame(6, 9); // drawn into a texture that was not presented
    EXPECT_EQ(hudless_counts().composite_not_shown, 1u);
    EXPECT_EQ(
        count_of(
            vktest::log_text(log),
            "a frame with a scene but no usable capture (captured t6 8x4, then drawn into t9; presented t5, "
            "shown 8x4): frame generation sees its UI"),
        1);
    // Differs from the frame before only in the texture drawn into. The accepted target is the
    // captured texture 6, not the presented 5, and the facts pass it on to the draws' selection.
    frame(6, 5); // drawn into the presented texture at its size: accepted
    EXPECT_EQ(hudless_counts().passed, 2u);
    EXPECT_EQ(accepted_hudless_target(), 6u);
    EXPECT_EQ(hudless_facts().frame.accepted_target, 6u);
    frame(0, 0);       // nothing captured
    // The same ids as the frame that passed, but held, so it must not count. The sum stays 2
    // passed + 1 not shown + 0 without a composite = 3, which covers the empty frame as well.
    frame(6, 5, true); // shown again
    EXPECT_EQ(hudless_counts().passed + hudless_counts().composite_not_shown + hudless_counts().no_composite,
              3u);

    // The hand-off keeps its own images, which must be released while the device still exists, and
    // before the validation counts are read.
    release_hudless_handoff(*device);
    gfx::free_buffer(*device, down);
    gfx::free_image(*device, src);
    const gfx::ValidationStats vs = gfx::validation_stats(*device);
    EXPECT_EQ(vs.errors + vs.warnings, 0u) << vs.first_error;
    note_presence(Presence::FrameGenRunning, false);
    vktest::release(device);
}

} // namespace
