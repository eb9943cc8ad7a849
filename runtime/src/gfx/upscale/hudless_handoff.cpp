/*
 * Carries a frame's colour picture from the draw where it was copied to the present, where it is
 * drawn at the output size and tagged for frame generation. During the replay take_hudless fills a
 * copy image and note_hudless_drawn_into records where that texture went next; hand_off_hudless
 * then decides whether the capture belongs to what is shown, and clears it for the next frame.
 * They share one state object that has no lock, so calls must not overlap.
 */
#include "gfx/upscale/hudless_handoff.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/hudless.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"

#include <algorithm>

namespace zelk::gfx::upscale {
namespace {

// Transfer source, sampled, colour attachment; and transfer destination for the plain present
// blit, which draws by blitting.
constexpr uint32_t kHudlessUsage = 23;

// Two slots, each a copy and its output image. slot is where the next capture goes and last is the
// image last tagged; flipping slot after a usable capture keeps the next frame's copy off the
// images just handed over.
struct Handoff {
    HudlessCapture capture;
    Img copies[2], images[2];
    uint32_t slot = 0, last = 0;
    uint32_t accepted = 0;
    uint64_t frames_with_scene = 0;
    bool logged_passed = false, logged_unusable = false;
};
// Allocated once and never deleted, so no destructor runs at process exit.
Handoff& handoff() {
    static Handoff* h = new Handoff;
    return *h;
}

bool is_depth(uint32_t f) {
    return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_X8_D24_UNORM_PACK32 || f == VK_FORMAT_D32_SFLOAT ||
           f == VK_FORMAT_S8_UINT || f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
           f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The resting state of the copies and output images: GENERAL layout, with a dependency on any
// earlier or later work.
constexpr gfx::BarrierPoint kAny{VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
gfx::BarrierPoint at(VkImageLayout layout) {
    return {layout, kAny.stage, kAny.access};
}

} // namespace

bool take_hudless(gfx::Device& d, VkCommandBuffer cmd, VkImage texture, VkImageLayout layout, uint32_t id,
                  uint32_t w, uint32_t h, uint32_t format, uint64_t frame) {
    Handoff& s = handoff();
    if (!texture || is_depth(format)) return false;
    gfx::image_barrier(cmd, texture, at(layout), at(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    const bool copied = copy_hudless(d, cmd, texture, w, h, format, s.copies[s.slot]);
    gfx::image_barrier(cmd, texture, at(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL), at(layout));
    if (!copied) {
        // With an earlier capture in hand the frame keeps it; with none, no further attempt is
        // made until the present resets the flag.
        if (!s.capture.texture_id) s.capture.on = false;
        return false;
    }
    s.capture.texture_id = id;
    // A composite seen for the previous capture says nothing about this one.
    s.capture.drawn_into_id = 0;
    s.capture.width = w;
    s.capture.height = h;
    s.capture.format = s.copies[s.slot].format;
    s.capture.frame = frame;
    return true;
}

void note_hudless_drawn_into(uint32_t id) {
    Handoff& s = handoff();
    if (s.capture.texture_id) s.capture.drawn_into_id = id;
}

uint32_t accepted_hudless_target() {
    return handoff().accepted;
}
const HudlessCapture& hudless_capture() {
    return handoff().capture;
}
const Img& hudless_capture_copy() {
    return handoff().copies[handoff().slot];
}
const Img& last_hudless_image() {
    return handoff().images[handoff().last];
}

void hand_off_hudless(gfx::Device& d, VkCommandBuffer cmd, const HudlessPresent& p) {
    static const bool wanted = get_bool("dlss", "frame_gen_hudless", true);
    if (!wanted || !frame_gen_on()) return;
    Handoff& s = handoff();
    const uint32_t region_w = p.region_width ? p.region_width : p.texture_width;
    const uint32_t region_h = p.region_height ? p.region_height : p.texture_height;
    note_window_textures(p.window_ids);
    if (p.presented_id)
        note_window_present(p.presented_id, p.nvn_format, p.vk_format, p.table_vk_format, region_w, region_h);
    // Taken by value, because the state is cleared before the decision below is made.
    const HudlessCapture c = s.capture;
    const uint32_t copy_slot = s.slot;
    s.capture = HudlessCapture{}; // the next frame captures afresh
    // The window facts and the reset above still apply to frames that stop here, but they are not
    // counted as frames with a scene.
    if (!p.presented_id || p.hold || !c.on || !c.texture_id || !frame_gen_running()) return;
    s.frames_with_scene += 1;
    const bool is_presented = c.texture_id == p.presented_id;
    // The sizes must agree too: a 1280x720 capture drawn into a window texture presented at
    // 1920x1080 is not accepted.
    const bool drawn_in = c.drawn_into_id == p.presented_id && region_w == c.width && region_h == c.height;
    if (is_presented || drawn_in) {
        // An offscreen target that proved right is remembered across frames, and hudless_facts()
        // passes it on to the selection.
        if (drawn_in && !is_presented) s.accepted = c.texture_id;
        s.slot ^= 1;
        Img& image = s.images[copy_slot];
        Img& copy = s.copies[copy_slot];
        if (ensure_fg_image(d, image, p.extent.width, p.extent.height, p.format, kHudlessUsage,
                            "framegen hudless")) {
            gfx::image_barrier(cmd, copy.image.image, kAny, at(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
            // A newly made image has no layout yet, so it starts from UNDEFINED; afterwards it
            // rests in GENERAL.
            gfx::image_barrier(cmd, image.image.image, image.general ? kAny : at(VK_IMAGE_LAYOUT_UNDEFINED),
                               at(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
            const uint32_t dw = is_presented ? region_w : c.width, dh = is_presented ? region_h : c.height;
            const bool drawn = p.draw && p.draw(cmd, copy, dw, dh, image);
            gfx::image_barrier(cmd, copy.image.image, at(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL), kAny);
            gfx::image_barrier(cmd, image.image.image, at(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL), kAny);
            // Set even if the draw failed, since the barrier above has already moved the image to
            // GENERAL.
            image.general = true;
            if (drawn) {
                s.last = copy_slot;
                tag_hudless(cmd, image.image.image, image.image.view, p.format, p.extent.width,
                            p.extent.height);
                hudless_counts().passed += 1;
                if (!s.logged_passed) {
                    s.logged_passed = true;
                    log_message(LOG_INFO, "framegen",
                                "HUD-less colour: the scene before the UI is t%u %ux%u (%s), passed to frame "
                                "generation at %ux%u",
                                c.texture_id, c.width, c.height,
                                is_presented ? "the presented window texture"
                                             : "then drawn into the presented window texture",
                                p.extent.width, p.extent.height);
                }
            }
        }
    } else {
        if (c.drawn_into_id)
            hudless_counts().composite_not_shown += 1;
        else
            hudless_counts().no_composite += 1;
        if (!s.logged_unusable) {
            s.logged_unusable = true;
            log_message(LOG_INFO, "framegen",
                        "HUD-less colour: a frame with a scene but no usable capture (captured t%u %ux%u, "
                        "then drawn into t%u; presented "
                        "t%u, shown %ux%u): frame generation sees its UI",
                        c.texture_id, c.width, c.height, c.drawn_into_id, p.presented_id, region_w, region_h);
        }
    }
    log_hudless_statistics(s.frames_with_scene);
}

void release_hudless_handoff(gfx::Device& d) {
    Handoff& s = handoff();
    Img* const images[] = {&s.copies[0], &s.copies[1], &s.images[0], &s.images[1]};
    bool any = false;
    for (Img* i : images)
        any = any || i->image.image;
    // Commands in flight may still use the images, so the device must be idle before they are
    // freed.
    if (any) gfx::wait_idle(d);
    for (Img* i : images)
        if (i->image.image) gfx::free_image(d, i->image);
    s = Handoff{};
    // Clears the window ids as well, so ids from before the shut-down match nothing.
    publish_hudless_facts({});
}

} // namespace zelk::gfx::upscale
