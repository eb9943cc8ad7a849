// Frame slots, acquire and present. All of it runs on the render thread except creation (start-up,
// before that thread exists) and set_present_mode (which hands the remake to the render thread).
#include "gfx/present/vk_renderer.h"

#include <algorithm>
#include <cctype>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/output/picture/screenshot_writer.h"
#include "gfx/present/frame_pacing.h"
#include "gfx/present/latency.h"
#include "gfx/present/output_kind.h"
#include "gfx/present/present_hooks.h"
#include "gfx/present/present_wait_log.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"
#include "gfx/vulkan/window_stage.h"

namespace zelk::gfx {

namespace {

#define VK (vk_entry_points)

constexpr const char* kSource = "runtime\\src\\gfx\\vk_renderer";
// One second, used for both the fence wait and the image acquire. skip_frame prints it as a
// literal 1000 ms, so change the two together.
constexpr uint64_t kFrameWaitNs = 1000000000ull;

// Published by create_renderer once the frame slots exist and cleared by renderer_teardown. The
// release store pairs with the acquire load in renderer_current_device, so a reader that sees the
// pointer also sees the device set before it.
std::atomic<Renderer*> g_current_renderer{nullptr};
std::atomic<bool (*)(const std::function<void()>&)> g_job_runner{nullptr};

// The position is the mode index, so the order must match the table in vk_present_mode.
constexpr const char* kModeNames[kPresentModeCount] = {"fifo", "fifo_relaxed", "mailbox", "immediate"};

void note_failure(VkResult r, const char* call, int line) {
    note_vk_failure(r, call, kSource, line);
}

void lost(const char* call, const Renderer& r) {
    report_device_lost(call, r.stats.presented);
}

// Stops at the first failure and leaves what it already made in the slot. Handles not reached stay
// null, so destroy_slot can release a half-built slot when create_renderer gives up.
bool create_slot(Renderer& r, FrameSlot& s) {
    VkDevice d = r.device->device;
    VkCommandPoolCreateInfo pi =
        vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = r.device->queue_family;
    if (VK.vkCreateCommandPool(d, &pi, nullptr, &s.pool) != VK_SUCCESS) return false;
    vk_command_pools_gauge().add(1);
    VkCommandBufferAllocateInfo ai =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = s.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (VK.vkAllocateCommandBuffers(d, &ai, &s.cmd) != VK_SUCCESS) return false;
    vk_command_buffers_gauge().add(1);
    VkFenceCreateInfo fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    // Created signalled because acquire_frame waits on the fence before the slot has ever been
    // submitted; an unsignalled one would time out on first use.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (VK.vkCreateFence(d, &fi, nullptr, &s.fence) != VK_SUCCESS) return false;
    vk_fences_gauge().add(1);
    if (!create_binary_semaphore(r, &s.image_available)) return false;
    // Zero valid bits means the queue family has no timestamps. The null query pool then switches
    // off timing in acquire_frame and present_frame.
    if (r.device->timestamp_valid_bits) {
        VkQueryPoolCreateInfo qi = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        if (VK.vkCreateQueryPool(d, &qi, nullptr, &s.queries) != VK_SUCCESS) return false;
        vk_query_pools_gauge().add(1);
    }
    return true;
}

// The GPU must be done with both objects. Handles are nulled so that remake_frame_sync can fill
// them again and a second call does nothing.
void destroy_slot_sync(VkDevice d, FrameSlot& s) {
    if (s.image_available) {
        VK.vkDestroySemaphore(d, s.image_available, nullptr);
        vk_semaphores_gauge().sub(1);
        s.image_available = VK_NULL_HANDLE;
    }
    if (s.fence) {
        VK.vkDestroyFence(d, s.fence, nullptr);
        vk_fences_gauge().sub(1);
        s.fence = VK_NULL_HANDLE;
    }
}

void destroy_slot(VkDevice d, FrameSlot& s) {
    destroy_slot_sync(d, s);
    if (s.queries) {
        VK.vkDestroyQueryPool(d, s.queries, nullptr);
        vk_query_pools_gauge().sub(1);
        s.queries = VK_NULL_HANDLE;
    }
    // Destroying the pool frees its command buffer, so only the gauge is adjusted here.
    if (s.cmd) vk_command_buffers_gauge().sub(1);
    s.cmd = VK_NULL_HANDLE;
    if (s.pool) {
        VK.vkDestroyCommandPool(d, s.pool, nullptr);
        vk_command_pools_gauge().sub(1);
        s.pool = VK_NULL_HANDLE;
    }
}

// The window's size now: the offscreen size when headless, 0 x 0 while minimised.
void target_size(const Renderer& r, uint32_t* w, uint32_t* h) {
    if (r.headless) {
        *w = r.offscreen_w;
        *h = r.offscreen_h;
        return;
    }
    platform_window_pixel_size(w, h);
}

void count_skip(Renderer& r) {
    r.stats.skipped += 1;
}

// Called after the wait on the slot's fence, so the results are read without a wait flag. Clearing
// queries_written first means one pair of timestamps is never counted twice.
void read_pass_time(Renderer& r, FrameSlot& s) {
    if (!s.queries_written) return;
    s.queries_written = false;
    uint64_t t[2] = {};
    if (VK.vkGetQueryPoolResults(r.device->device, s.queries, 0, 2, sizeof t, t, 8, VK_QUERY_RESULT_64_BIT) !=
        VK_SUCCESS)
        return;
    // timestampPeriod is nanoseconds per tick: 2,000,000 ticks at a period of 1.0 give 2 ms.
    double ms = static_cast<double>(r.device->properties.limits.timestampPeriod) *
                static_cast<double>(t[1] - t[0]) * 1e-6;
    // If the second timestamp is below the first, the unsigned subtraction wraps to a huge value,
    // which the upper limit throws away.
    if (ms < 0.0 || ms > 1000.0) return;
    r.stats.pass_ms_last = ms;
    // A running average that gives each new sample 5 percent; 0.0 stands for no sample yet and
    // takes the first one whole. With an average of 2.0 ms, a 4.0 ms frame gives 0.2 + 1.9 = 2.1
    // ms.
    r.stats.pass_ms_avg = r.stats.pass_ms_avg == 0.0 ? ms : 0.05 * ms + 0.95 * r.stats.pass_ms_avg;
}

void maybe_log_fps(Renderer& r) {
    // present_frame raises the counter before calling this, so the setting is read after the first
    // frame and then at 128, 256 and so on, not on each frame.
    if (r.frame_counter == 1 || (r.frame_counter & 0x7F) == 0) r.log_fps = get_bool("gfx", "log_fps", false);
    if (!r.log_fps) return;
    uint64_t now = now_ns();
    // Zero means no measuring window has started: this call only records the starting point, and a
    // rate is logged once at least a second has passed.
    if (!r.fps_time_ns) {
        r.fps_time_ns = now;
        r.fps_frames = r.stats.presented;
        return;
    }
    if (now - r.fps_time_ns < 1000000000ull) return;
    double fps = static_cast<double>(r.stats.presented - r.fps_frames) * 1e9 /
                 static_cast<double>(now - r.fps_time_ns);
    log_message(LOG_INFO, "gfx", "fps %.1f, present pass GPU %.3f ms avg", fps, r.stats.pass_ms_avg);
    r.fps_time_ns = now;
    r.fps_frames = r.stats.presented;
}

} // namespace

// Defined here because the header only forward-declares ScreenshotWriter, and the unique_ptr
// member needs the complete type to destroy it.
Renderer::Renderer() = default;
Renderer::~Renderer() = default;

void RendererDeleter::operator()(Renderer* r) const {
    if (!r) return;
    // The defaulted destructor does not destroy the raw Vulkan handles, so teardown has to run
    // before the delete.
    renderer_teardown(*r);
    delete r;
}

Device* renderer_current_device() {
    Renderer* r = g_current_renderer.load(std::memory_order_acquire);
    return r ? r->device : nullptr;
}

bool create_binary_semaphore(Renderer& r, VkSemaphore* out) {
    VkSemaphoreCreateInfo si = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    *out = VK_NULL_HANDLE;
    if (VK.vkCreateSemaphore(r.device->device, &si, nullptr, out) != VK_SUCCESS) return false;
    vk_semaphores_gauge().add(1);
    return true;
}

const char* present_mode_name(uint8_t index) {
    return index < kPresentModeCount ? kModeNames[index] : "?";
}

// Ignores case but needs the exact name otherwise: "MAILBOX" gives 2, while "mail box" returns
// false and leaves *out alone.
bool parse_present_mode(const std::string& text, uint8_t* out) {
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (uint8_t i = 0; i < kPresentModeCount; ++i)
        if (lower == kModeNames[i]) {
            *out = i;
            return true;
        }
    return false;
}

VkPresentModeKHR vk_present_mode(uint8_t mode) {
    static constexpr VkPresentModeKHR modes[kPresentModeCount] = {
        VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
        VK_PRESENT_MODE_IMMEDIATE_KHR};
    // FIFO is the fallback because Vulkan requires every surface that can present to support it.
    return mode < kPresentModeCount ? modes[mode] : VK_PRESENT_MODE_FIFO_KHR;
}

bool present_mode_available(const Renderer& r, uint8_t mode) {
    if (mode >= kPresentModeCount) return false;
    return std::find(r.surface_modes.begin(), r.surface_modes.end(), vk_present_mode(mode)) !=
           r.surface_modes.end();
}

// Mailbox and immediate stand in for each other, since neither makes the application wait for the
// display as FIFO does. A request for 3 on a surface listing only FIFO and mailbox gives 2; a
// request for 1 without fifo_relaxed gives 0. Headless keeps the request unchecked, as there is no
// surface to ask.
uint8_t choose_present_mode(const Renderer& r, uint8_t requested) {
    if (r.headless || present_mode_available(r, requested)) return requested;
    if (requested == 3) return present_mode_available(r, 2) ? 2 : 0;
    if (requested == 2) return present_mode_available(r, 3) ? 3 : 0;
    return 0;
}

uint8_t present_mode_in_use(const Renderer& r) {
    return r.mode_in_use;
}
int32_t swapchain_format(const Renderer& r) {
    return r.swapchain_format;
}
bool renderer_headless(const Renderer& r) {
    return r.headless;
}
PresentStats present_pass_times(const RendererOwner& owner) {
    return owner ? owner->stats : PresentStats{};
}
void set_frame_callback(Renderer& r, std::function<void(const FrameInfo&)> fn) {
    r.frame_callback = std::move(fn);
}
void set_render_job_runner(bool (*run)(const std::function<void()>& fn)) {
    g_job_runner.store(run);
}

// The job holds the renderer by reference and the mode by value, so the renderer must still be
// alive when the runner gets to it.
void set_present_mode(Renderer& r, uint8_t mode) {
    // The swapchain belongs to the render thread: remake it there when one runs.
    auto remake = [&r, mode] {
        r.requested_mode = mode;
        uint32_t w = 0, h = 0;
        target_size(r, &w, &h);
        // A swapchain cannot be made at 0 x 0. The mode is already stored, so the flag leaves the
        // remake to the first acquire_frame that sees a real size.
        if (!r.headless && (w == 0 || h == 0)) {
            r.needs_remake = true;
            return;
        }
        create_swapchain(r, w, h);
    };
    auto run = g_job_runner.load();
    // A runner that returns false has not taken the job, so it runs on the calling thread, as it
    // does when no runner is installed.
    if (!run || !run(remake)) remake();
}

// Covers the first mip level and layer of a colour image and moves no queue ownership; an image
// with more levels or layers would be only partly transitioned.
void image_barrier(VkCommandBuffer cmd, VkImage image, const BarrierPoint& from, const BarrierPoint& to) {
    VkImageMemoryBarrier2 b = vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = from.stage;
    b.srcAccessMask = from.access;
    b.dstStageMask = to.stage;
    b.dstAccessMask = to.access;
    b.oldLayout = from.layout;
    b.newLayout = to.layout;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    VK.vkCmdPipelineBarrier2(cmd, &di);
}

// `out` is filled only on the last line, so it stays empty on failure, and the local owner tears
// down whatever was built. The reset at the top finishes an earlier renderer before the new one
// publishes itself.
void create_renderer(RendererOwner& out, Device* device, const RendererConfig& config, std::string* error) {
    out.reset();
    RendererOwner r(new Renderer());
    r->device = device;
    r->config = config;
    int64_t fif = get_int("gfx", "frames_in_flight", config.frames_in_flight);
    // Clamped while still signed and 64 bits wide, so a setting of -1 becomes 1 instead of
    // wrapping to a large count; 8 becomes 3.
    r->config.frames_in_flight = static_cast<uint32_t>(std::clamp<int64_t>(fif, 1, 3));
    r->requested_mode = config.present_mode;
    std::string mode_text = get_string("gfx", "present_mode", "");
    if (!mode_text.empty() && !parse_present_mode(mode_text, &r->requested_mode)) {
        log_message(LOG_WARN, "gfx", "unknown [gfx] present_mode '%s'", mode_text.c_str());
        r->requested_mode = config.present_mode;
    }
    // A device without a surface is what makes the renderer headless; from here on target_size
    // uses the offscreen size.
    r->headless = device->surface == VK_NULL_HANDLE;
    r->offscreen_w = config.offscreen_width;
    r->offscreen_h = config.offscreen_height;
    r->wanted_output = choose_output_kind(*r);
    r->writer = std::make_unique<ScreenshotWriter>();
    r->slots.resize(r->config.frames_in_flight);
    for (FrameSlot& s : r->slots)
        if (!create_slot(*r, s)) {
            if (error) *error = "could not create the frame slots";
            return;
        }
    g_current_renderer.store(r.get(), std::memory_order_release);
    start_low_latency(*device);
    start_present_log(*device, !r->headless);
    uint32_t w = 0, h = 0;
    target_size(*r, &w, &h);
    r->size_w = w;
    r->size_h = h;
    // Starting minimised is not an error: the swapchain is left to the first acquire_frame that
    // finds a size.
    if (w == 0 || h == 0) {
        r->needs_remake = true;
    } else if (!create_swapchain(*r, w, h)) {
        if (error) *error = "could not create the swapchain";
        return;
    }
    out = std::move(r);
}

// Clears r.device at the end, so a second call returns at the first test.
void renderer_teardown(Renderer& r) {
    if (!r.device || !r.device->device) return;
    if (r.writer) r.writer->drain();
    stop_low_latency();
    stop_present_log();
    // Submitted frames may still use the slots, images and buffers destroyed below, so the GPU has
    // to finish first.
    wait_idle(*r.device);
    if (r.shot_buffer.buffer) free_buffer(*r.device, r.shot_buffer);
    release_swapchain_images(r);
    if (r.swapchain) {
        // present_frame uses the swapchain under this same mutex.
        std::lock_guard<std::mutex> lock(r.device->queue_mutex);
        VK.vkDestroySwapchainKHR(r.device->device, r.swapchain, nullptr);
        vk_swapchains_gauge().sub(1);
        r.swapchain = VK_NULL_HANDLE;
    }
    for (FrameSlot& s : r.slots)
        destroy_slot(r.device->device, s);
    r.slots.clear();
    // The current device is the renderer's: only this renderer clears it.
    Renderer* self = &r;
    g_current_renderer.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    r.device = nullptr;
}

void destroy_renderer(RendererOwner& owner) {
    owner.reset();
}

// For waits that ran out of time. The warning appears at skips 1, 10, 20 and so on to keep the log
// short, and each third skip in a row asks for a new swapchain. acquire_frame resets the run once
// it gets past both waits.
void skip_frame(Renderer& r, const char* what) {
    count_skip(r);
    uint32_t n = ++r.skips_in_row;
    if (n == 1 || n % 10 == 0)
        log_message(LOG_WARN, "gfx", "%s not ready after %llu ms (%u in a row): frame skipped", what, 1000ull,
                    n);
    if (n % 3 == 0) r.needs_remake = true;
}

// Puts a slot back to its just-created state. After a failed submission the fence is reset with
// nothing left to signal it, and the acquire semaphore may be signalled with nothing waiting on
// it; neither can be used again as it is.
void remake_frame_sync(Renderer& r, FrameSlot& s) {
    wait_idle(*r.device);
    destroy_slot_sync(r.device->device, s);
    VkFenceCreateInfo fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (VK.vkCreateFence(r.device->device, &fi, nullptr, &s.fence) == VK_SUCCESS)
        vk_fences_gauge().add(1);
    else
        s.fence = VK_NULL_HANDLE;
    create_binary_semaphore(r, &s.image_available);
    // The timestamps were recorded in a command buffer that never ran, so there is nothing to
    // read.
    s.queries_written = false;
    if (!s.fence || !s.image_available)
        log_message(LOG_ERROR, "gfx", "could not create the frame slot's sync objects again");
}

// Returns true with a frame open and its command buffer recording, which present_frame must close.
// On false no frame is open and *out is untouched.
bool acquire_frame(Renderer& r, FrameInfo* out) {
    // A frame left open has already reset its fence and, with a window, taken an image. Presenting
    // it submits that fence and gives the image back; otherwise the slot would wait forever.
    if (r.frame_open) present_frame(r, nullptr);
    uint32_t w = 0, h = 0;
    target_size(r, &w, &h);
    if (w == 0 || h == 0) {
        count_skip(r);
        return false;
    }
    if (w != r.size_w || h != r.size_h) {
        r.needs_remake = true;
        r.size_w = w;
        r.size_h = h;
    }
    if (r.needs_remake && !create_swapchain(r, w, h)) {
        count_skip(r);
        return false;
    }
    if (r.extent_w == 0 || r.extent_h == 0 || r.images.empty()) {
        count_skip(r);
        return false;
    }
    FrameSlot& s = r.slots[r.slot_index];
    // One more try at sync objects that could not be made earlier; if it fails again, only this
    // frame is skipped.
    if (!s.fence || !s.image_available) remake_frame_sync(r, s);
    if (!s.fence || !s.image_available) {
        count_skip(r);
        return false;
    }
    // Once signalled, the GPU is done with the slot's last frame, and its command pool, queries
    // and semaphore can be reused. With 3 slots, frame 5 waits here for frame 2.
    VkResult wr = VK.vkWaitForFences(r.device->device, 1, &s.fence, VK_TRUE, kFrameWaitNs);
    if (wr == VK_TIMEOUT) {
        skip_frame(r, "the previous frame on this slot (GPU)");
        return false;
    }
    if (wr != VK_SUCCESS) {
        note_failure(wr, "vkWaitForFences (frame slot)", __LINE__);
        if (wr == VK_ERROR_DEVICE_LOST) lost("vkWaitForFences (frame slot)", r);
        log_message(LOG_ERROR, "gfx", "vkWaitForFences failed (%d)", wr);
    }
    read_pass_time(r, s);
    uint32_t index = 0;
    if (r.headless) {
        // Offscreen images are taken in turn: frame 7 of a ring of 3 uses image 1.
        index = static_cast<uint32_t>(r.frame_counter % r.images.size());
    } else {
        VkResult ar = VK.vkAcquireNextImageKHR(r.device->device, r.swapchain, kFrameWaitNs, s.image_available,
                                               VK_NULL_HANDLE, &index);
        if (ar == VK_NOT_READY || ar == VK_TIMEOUT) {
            skip_frame(r, "a swapchain image");
            return false;
        }
        if (ar != VK_SUCCESS) {
            note_failure(ar, "vkAcquireNextImageKHR", __LINE__);
            // Suboptimal still hands over a usable image and signals the semaphore, so this frame
            // goes on and the swapchain is remade at the next acquire.
            if (ar == VK_SUBOPTIMAL_KHR) {
                r.needs_remake = true;
                r.stats.out_of_date += 1;
            } else if (ar == VK_ERROR_OUT_OF_DATE_KHR || ar == VK_ERROR_SURFACE_LOST_KHR) {
                // No image was acquired, so the frame ends here and the next call starts with a
                // remake.
                r.needs_remake = true;
                r.stats.out_of_date += 1;
                count_skip(r);
                return false;
            } else if (ar == VK_ERROR_DEVICE_LOST) {
                lost("vkAcquireNextImageKHR", r);
            } else {
                log_message(LOG_ERROR, "gfx", "vkAcquireNextImageKHR failed (%d)", ar);
                count_skip(r);
                return false;
            }
        }
    }
    r.skips_in_row = 0;
    // Reset only now that an image is in hand. The skips above leave the fence signalled;
    // resetting it earlier would make the next attempt wait for a submission that never happened.
    VK.vkResetFences(r.device->device, 1, &s.fence);
    VK.vkResetCommandPool(r.device->device, s.pool, 0);
    VkCommandBufferBeginInfo bi =
        vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK.vkBeginCommandBuffer(s.cmd, &bi);
    if (s.queries) {
        // Queries must be reset before they are written again. Number 0 marks the start of the
        // frame's commands and number 1, written in present_frame, the end.
        VK.vkCmdResetQueryPool(s.cmd, s.queries, 0, 2);
        VK.vkCmdWriteTimestamp2(s.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.queries, 0);
    }
    // Offscreen images are reused without a present in between: order after their earlier writes.
    const SwapchainImage& img = r.images[index];
    // UNDEFINED drops the old contents, which the frame does not keep. For a window image the
    // source stage equals the stage where the submission waits for image_available, so the layout
    // change cannot start before the image is ready.
    const BarrierPoint from =
        r.headless
            ? BarrierPoint{VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_WRITE_BIT}
            : BarrierPoint{VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0};
    image_barrier(s.cmd, img.image, from,
                  {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
    r.image_index = index;
    r.current =
        FrameInfo{s.cmd,      img.image,    img.view, r.swapchain_format, r.extent_w,
                  r.extent_h, r.slot_index, index,    r.frame_counter,    r.output_in_use != kOutputSdr8,
                  true};
    r.frame_open = true;
    if (out) *out = r.current;
    return true;
}

void present_frame(Renderer& r, PresentBatch* batch) {
    if (!r.frame_open) return;
    // Cleared before the callback runs, so a nested present_frame returns at once.
    r.frame_open = false;
    // Kept because r.slot_index moves on before screenshot_finish needs the slot that holds the
    // copy.
    const uint32_t slot_index = r.slot_index;
    FrameSlot& s = r.slots[slot_index];
    SwapchainImage& img = r.images[r.image_index];
    // Runs while the command buffer is still recording and before the screenshot copy, so what it
    // draws is part of the screenshot.
    if (r.frame_callback) r.frame_callback(r.current);
    const bool copied = screenshot_copy(r, s.cmd);
    // When a copy was recorded this transition is left out, so screenshot_copy has to leave a
    // window image ready to present. Offscreen images are never presented and need none.
    if (!r.headless && !copied)
        image_barrier(s.cmd, img.image,
                      {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                       VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                       VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
                      {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_NONE, 0});
    if (s.queries) {
        VK.vkCmdWriteTimestamp2(s.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.queries, 1);
        s.queries_written = true;
    }
    VK.vkEndCommandBuffer(s.cmd);

    // Two entries are enough: at most one binary semaphore of the frame's own and one from the
    // batch.
    VkSemaphoreSubmitInfo waits[2], signals[2];
    uint32_t nw = 0, ns = 0;
    // The value matters only for timeline semaphores; Vulkan ignores it for binary ones, which
    // pass 0.
    auto sem = [](VkSemaphore sm, uint64_t value, VkPipelineStageFlags2 stage) {
        VkSemaphoreSubmitInfo i = vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
        i.semaphore = sm;
        i.value = value;
        i.stageMask = stage;
        return i;
    };
    if (!r.headless) waits[nw++] = sem(s.image_available, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    // A wait value of 0 means no wait, since a timeline semaphore can never be below it.
    if (batch && batch->wait_semaphore && batch->wait_value)
        waits[nw++] = sem(batch->wait_semaphore, batch->wait_value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    // This semaphore belongs to the image, not the slot: the fence does not tell when the present
    // has finished with it, but getting the same image again does.
    if (!r.headless) signals[ns++] = sem(img.render_finished, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    if (batch && batch->signal_semaphore)
        signals[ns++] =
            sem(batch->signal_semaphore, batch->signal_value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    std::vector<VkCommandBufferSubmitInfo> cmds;
    // The batch goes first in the list, ahead of the frame's own commands.
    if (batch)
        for (uint32_t i = 0; i < batch->cmd_count; ++i) {
            VkCommandBufferSubmitInfo c =
                vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
            c.commandBuffer = batch->cmds[i];
            cmds.push_back(c);
        }
    VkCommandBufferSubmitInfo own =
        vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    own.commandBuffer = s.cmd;
    cmds.push_back(own);
    VkSubmitInfo2 si = vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.waitSemaphoreInfoCount = nw;
    si.pWaitSemaphoreInfos = waits;
    si.commandBufferInfoCount = static_cast<uint32_t>(cmds.size());
    si.pCommandBufferInfos = cmds.data();
    si.signalSemaphoreInfoCount = ns;
    si.pSignalSemaphoreInfos = signals;

    const uint64_t latency_id = latency_present_begin();
    std::unique_lock<std::mutex> lock(r.device->queue_mutex);
    VkResult sr = VK.vkQueueSubmit2(r.device->queue, 1, &si, s.fence);
    // True once either submission went in, which means the fence will signal and render_finished
    // can be waited on by the present.
    bool any = sr == VK_SUCCESS;
    if (sr != VK_SUCCESS) {
        log_message(LOG_ERROR, "gfx", "vkQueueSubmit2 failed (%d)", sr);
        note_failure(sr, "vkQueueSubmit2 (present)", __LINE__);
        if (sr == VK_ERROR_DEVICE_LOST) lost("vkQueueSubmit2 (present)", r);
        // An empty stand-in keeps the acquire semaphore, the render-finished semaphore and the
        // fence balanced.
        VkSubmitInfo2 stand = vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        VkSemaphoreSubmitInfo sw = waits[0], ss = signals[0];
        if (!r.headless) {
            stand.waitSemaphoreInfoCount = 1;
            stand.pWaitSemaphoreInfos = &sw;
            stand.signalSemaphoreInfoCount = 1;
            stand.pSignalSemaphoreInfos = &ss;
        }
        VkResult sr2 = VK.vkQueueSubmit2(r.device->queue, 1, &stand, s.fence);
        if (sr2 == VK_SUCCESS) {
            any = true;
        } else {
            note_failure(sr2, "vkQueueSubmit2 (present stand-in)", __LINE__);
            if (sr2 == VK_ERROR_DEVICE_LOST) lost("vkQueueSubmit2 (present stand-in)", r);
            log_message(LOG_ERROR, "gfx",
                        "the stand-in submission failed too (%d): the frame is not presented, the slot's "
                        "sync objects are made again",
                        sr2);
        }
    }
    if (batch) batch->submitted = sr == VK_SUCCESS;
    if (any && !r.headless) {
        VkPresentInfoKHR pi = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &img.render_finished;
        pi.swapchainCount = 1;
        pi.pSwapchains = &r.swapchain;
        pi.pImageIndices = &r.image_index;
        PresentIdLink present_id(r.swapchain, latency_id);
        present_id.chain(pi);
        VkResult pr = VK.vkQueuePresentKHR(r.device->queue, &pi);
        present_id.note();
        r.stats.present_calls += 1;
        if (pr != VK_SUCCESS) {
            note_failure(pr, "vkQueuePresentKHR", __LINE__);
            // These results concern the swapchain, not the device: the next acquire_frame remakes
            // it.
            if (pr == VK_SUBOPTIMAL_KHR || pr == VK_ERROR_OUT_OF_DATE_KHR ||
                pr == VK_ERROR_SURFACE_LOST_KHR) {
                r.needs_remake = true;
                r.stats.out_of_date += 1;
            } else if (pr == VK_ERROR_DEVICE_LOST) {
                lost("vkQueuePresentKHR", r);
            } else {
                log_message(LOG_ERROR, "gfx", "vkQueuePresentKHR failed (%d)", pr);
            }
        }
    }
    lock.unlock();
    latency_present_end();
    // Neither submission went in, so the acquired image was not given back and the slot's fence
    // would never signal. Both the swapchain and the sync objects have to be replaced.
    if (!any) {
        r.needs_remake = true;
        count_skip(r);
        remake_frame_sync(r, s);
    }
    r.stats.presented += 1;
    r.frame_counter += 1;
    if (auto after = present_hooks().after_present) after(); // frame generation's windows
    maybe_log_fps(r);
    // Moves on even after a failed submission; with 3 slots the order is 0, 1, 2, 0.
    r.slot_index = (r.slot_index + 1) % static_cast<uint32_t>(r.slots.size());
    if (copied) screenshot_finish(r, slot_index);
}

} // namespace zelk::gfx
