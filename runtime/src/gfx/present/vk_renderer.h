#pragma once
// The renderer on the graphics device: frame slots, the swapchain (or, without a window, a ring
// of offscreen images), acquire and present, and screenshots of what was presented. Made once
// at start-up; used from the render thread afterwards.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/output/picture/output_settings.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

namespace zelk::gfx {

struct Device;
class ScreenshotWriter;

// Present modes by index: 0 fifo, 1 fifo_relaxed, 2 mailbox, 3 immediate.
inline constexpr uint8_t kPresentModeCount = 4;

struct RendererConfig {
    uint8_t present_mode = 0;
    uint32_t frames_in_flight = 3;
    uint32_t offscreen_width = 1280;
    uint32_t offscreen_height = 720;
};

struct SwapchainImage {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSemaphore render_finished = VK_NULL_HANDLE;
    Image offscreen; // the allocation of an offscreen target
};

struct FrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore image_available = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
    bool queries_written = false;
};

struct FrameInfo {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    int32_t format = 0;
    uint32_t width = 0, height = 0;
    uint32_t slot_index = 0;
    uint32_t image_index = 0;
    uint64_t frame_number = 0;
    bool hdr = false;
    bool compositable = false; // the image may take the overlay's HDR composite
};

// Work submitted together with a frame: command buffers before the frame's own, a timeline value
// to signal and one to wait for.
struct PresentBatch {
    const VkCommandBuffer* cmds = nullptr;
    uint32_t cmd_count = 0;
    VkSemaphore signal_semaphore = VK_NULL_HANDLE;
    uint64_t signal_value = 0;
    bool submitted = false;
    VkSemaphore wait_semaphore = VK_NULL_HANDLE;
    uint64_t wait_value = 0;
};

struct PresentStats {
    uint64_t presented = 0, present_calls = 0, skipped = 0, swapchains_made = 0, out_of_date = 0,
             screenshots = 0;
    double pass_ms_last = 0.0, pass_ms_avg = 0.0;
};

// A screenshot request: a file name (empty: pixels only) and where a waiting requester wants them.
struct ScreenshotRequest {
    std::atomic<bool> pending{false};
    std::mutex mutex;
    std::string file_name;
    // Files asked for while one is still waiting for its present, served in order one a present.
    std::deque<std::string> queued;
    std::vector<uint8_t>* pixels = nullptr;
    uint32_t* width = nullptr;
    uint32_t* height = nullptr;
};

class Renderer {
  public:
    Renderer();
    ~Renderer();
    Device* device = nullptr;
    RendererConfig config;
    bool headless = true;
    uint8_t requested_mode = 0, mode_in_use = 0;
    std::vector<VkPresentModeKHR> surface_modes;
    bool screenshots_possible = true;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    int32_t swapchain_format = 0;
    uint8_t wanted_output = kOutputSdr8, output_in_use = kOutputSdr8;
    int32_t colour_space = 0;
    uint32_t output_changes = 0;
    uint32_t extent_w = 0, extent_h = 0;
    uint32_t offscreen_w = 0, offscreen_h = 0;
    std::vector<SwapchainImage> images;
    bool needs_remake = false;
    uint32_t size_w = 0, size_h = 0;
    uint32_t skips_in_row = 0;
    std::vector<FrameSlot> slots;
    uint32_t slot_index = 0, image_index = 0;
    uint64_t frame_counter = 0;
    bool frame_open = false;
    FrameInfo current;
    std::function<void(const FrameInfo&)> frame_callback;
    ScreenshotRequest shot;
    Buffer shot_buffer; // the copy of the frame being captured
    PresentStats stats;
    std::unique_ptr<ScreenshotWriter> writer;
    uint64_t fps_time_ns = 0, fps_frames = 0;
    bool log_fps = false;
};

struct RendererDeleter {
    void operator()(Renderer* r) const;
};
using RendererOwner = std::unique_ptr<Renderer, RendererDeleter>;

void create_renderer(RendererOwner& out, Device* device, const RendererConfig& config, std::string* error);
// Releases the Vulkan objects and drains the screenshot writer; the owner frees the object.
void renderer_teardown(Renderer& renderer);
void destroy_renderer(RendererOwner& owner);
// The device of the live renderer (null without one).
Device* renderer_current_device();

bool acquire_frame(Renderer& renderer, FrameInfo* out);
void present_frame(Renderer& renderer, PresentBatch* batch);
void skip_frame(Renderer& renderer, const char* what);
void remake_frame_sync(Renderer& renderer, FrameSlot& slot);
bool create_swapchain(Renderer& renderer, uint32_t width, uint32_t height);
void release_swapchain_images(Renderer& renderer);
bool create_binary_semaphore(Renderer& renderer, VkSemaphore* out);

uint8_t choose_present_mode(const Renderer& renderer, uint8_t requested);
bool present_mode_available(const Renderer& renderer, uint8_t mode);
bool parse_present_mode(const std::string& text, uint8_t* out);
const char* present_mode_name(uint8_t index);
VkPresentModeKHR vk_present_mode(uint8_t mode);
uint8_t present_mode_in_use(const Renderer& renderer);
int32_t swapchain_format(const Renderer& renderer);
bool renderer_headless(const Renderer& renderer);
PresentStats present_pass_times(const RendererOwner& owner);
void set_frame_callback(Renderer& renderer, std::function<void(const FrameInfo&)> fn);
// Stores the mode; the swapchain is remade on the render thread when one runs, else here.
void set_present_mode(Renderer& renderer, uint8_t mode);
// Installs the runner that set_present_mode uses to reach the render thread (the GPU back end).
void set_render_job_runner(bool (*run)(const std::function<void()>& fn));

struct BarrierPoint {
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
};
void image_barrier(VkCommandBuffer cmd, VkImage image, const BarrierPoint& from, const BarrierPoint& to);

// Screenshots: a request served by the next present; file names are written as PNG by one
// writer thread (through ".tmp" and a rename). `wait_pixels` also hands the RGBA8 pixels back.
void request_screenshot(Renderer& renderer, const std::string& file_name);
bool screenshot_pending(const Renderer& renderer);
uint64_t pending_screenshots();
// Waits (bounded) until every requested file was written or given up.
void drain_screenshots(Renderer& renderer);
// Copy of the presented image (inside present_frame) and its finish (after the present).
bool screenshot_copy(Renderer& renderer, VkCommandBuffer cmd);
void screenshot_finish(Renderer& renderer, uint32_t slot);

} // namespace zelk::gfx
