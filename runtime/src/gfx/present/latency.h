#pragma once
// The low-latency controller: drives NVIDIA Reflex (VK_NV_low_latency2: a sleep at each frame
// boundary, latency markers and the driver's timing reports) or AMD Anti-Lag 2 (VK_AMD_anti_lag:
// an update at the input and the present stage), holds the game to at most `frames_ahead` frames
// in flight, and can switch its own effect on and off on a timer (A/B toggling).
#include "gfx/vulkan/vk_api.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zelk::gfx {

struct Device;

// [latency] mode, frames_ahead and log_timings as the output settings hold them.
struct LatencySettings {
    uint8_t mode = 0;          // 0 off, 1 auto, 2 on, 3 boost
    int32_t frames_ahead = -1; // at most 3; negative no limit
    bool log_timings = false;
};
LatencySettings latency_output_settings();

struct LatencyInputs {
    Device* device = nullptr; // its VkDevice, queue mutex and extension flags
    LatencySettings settings;
    bool pace_on_main = true;
    double ab_period_s = 0;
    bool reflex_limiter = false; // [latency] reflex_limiter
    uint64_t (*now)() = nullptr; // null: now_ns
};

inline constexpr size_t kMaxInFlight = 16;
enum LatencyBackEnd : uint8_t { kLatencyNone = 0, kLatencyReflex = 1, kLatencyAntiLag = 2 };

struct LowLatency {
    Device* device = nullptr;
    uint8_t back_end = kLatencyNone;
    bool active = false;
    uint8_t mode = 0;
    int32_t frames_ahead = -1;
    bool log_timings = false;
    bool limiter_at_boundary = false;
    bool tracking = false;
    bool reflex_limiter = false;
    uint64_t (*now)() = nullptr;
    VkSwapchainLatencyCreateInfoNV swapchain_info{};

    std::mutex mutex; // after the device's queue mutex
    std::condition_variable in_flight_cv;
    std::mutex own_queue_mutex; // stands in when there is no device
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    bool sleep_mode_set = false;
    double fps_target = 0;
    VkSemaphore sleep_semaphore = VK_NULL_HANDLE;
    uint64_t sleep_value = 0;
    std::atomic<uint64_t> frame_counter{0};
    std::deque<uint64_t> in_flight;
    std::atomic<uint64_t> last_present_time{0};
    uint64_t present_id = 0, presented_frame = 0, last_present_id = 0;
    std::atomic<uint64_t> input_times[64] = {};
    std::atomic<uint64_t> boundaries{0};
    double sleep_avg_ms = 0, input_to_present_ms = 0, input_to_gpu_end_ms = 0, sim_to_present_ms = 0;
    std::atomic<uint64_t> driver_reports{0};
    uint64_t last_timings_query_us = 0, last_timings_log = 0, last_report_present_id = 0;
    bool input_to_present_valid = false, timings_valid = false;
    bool ab_on = true;
    double ab_period_s = 0;
    uint64_t next_toggle = 0, last_toggle = 0;
};

LowLatency* make_low_latency(const LatencyInputs& inputs);
void destroy_low_latency(LowLatency* l);
void publish_low_latency(LowLatency* l);
LowLatency* current_low_latency();
const char* low_latency_name(const LowLatency& l);
// The renderer's controller, made from the device and the settings and published; the stop
// destroys the published one.
void start_low_latency(Device& device);
void stop_low_latency();

void latency_set_fps_target(LowLatency& l, double hz);
// Whether Reflex paces the frame rate itself, so the frame boundary skips the limiter.
bool latency_reflex_limits(LowLatency& l);
void latency_wait_frames_ahead(LowLatency& l);
void latency_frame_boundary(LowLatency& l);
void latency_on_input(LowLatency& l);
// Before the submission: takes the oldest in-flight id, wakes the frames-ahead waiter and sets
// the present-side markers or stage; the present id (0 when not tracking). After the present:
// the present-end marker, the input-to-present average and the timings line.
uint64_t latency_on_present(LowLatency& l);
void latency_on_present_end(LowLatency& l);
// The swapchain the Reflex calls name; its sleep mode is set when the controller is active.
void latency_set_swapchain(LowLatency& l, VkSwapchainKHR swapchain);
void latency_forget_swapchain(LowLatency& l, VkSwapchainKHR swapchain);
// Puts the swapchain latency info at the head of the create info's chain (Reflex only).
void latency_chain_swapchain_info(LowLatency& l, VkSwapchainCreateInfoKHR* info);

// The published controller's swapchain calls, for the renderer.
void latency_swapchain_created(VkSwapchainKHR swapchain);
void latency_swapchain_destroyed(VkSwapchainKHR swapchain);
void latency_before_swapchain(VkSwapchainCreateInfoKHR* info);

} // namespace zelk::gfx
