#pragma once
// When each presented frame reached the screen: every present carries a present id, and the
// "present-wait" thread waits for each with vkWaitForPresentKHR, sorts the intervals between
// shown frames by how many display refreshes they lasted and logs a summary every 60 s. Made
// only for a window on a device with present wait and present id, with [gfx] present_log on.
#include "gfx/vulkan/vk_api.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace zelk::gfx {

struct Device;

struct PresentRecord {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    uint64_t present_id = 0, call_time = 0, generation = 0;
};

inline constexpr size_t kPresentQueueMax = 64;

struct PresentWaitCounts {
    uint64_t intervals = 0, one = 0, two = 0, three_or_more = 0, under_half = 0, not_seen = 0;
    uint64_t call_to_screen_count = 0;
    double interval_sum = 0, longest = 0, call_sum = 0, call_longest = 0;
};

class PresentWaitLog {
  public:
    // refresh: the refresh rate of the window's display (0 unknown); starts the thread.
    PresentWaitLog(VkDevice device, float (*refresh)());
    ~PresentWaitLog(); // stops and joins the thread
    PresentWaitLog(const PresentWaitLog&) = delete;
    PresentWaitLog& operator=(const PresentWaitLog&) = delete;

    // A rising present id (the low-latency id when non-zero); 0 once ids went backwards.
    uint64_t next_present_id(uint64_t id);
    // Queues the present for the thread (the oldest dropped beyond 64).
    void note_present_id(VkSwapchainKHR swapchain, uint64_t id);
    // The queued records of the swapchain vanish, one waited on counts as not seen; ids restart.
    void forget_swapchain(VkSwapchainKHR swapchain);
    // The statistics of one present seen on screen at `shown` (ns); the thread calls it.
    void record_shown(const PresentRecord& record, uint64_t shown);

    PresentWaitCounts counts() const;
    size_t queued() const;
    uint64_t front_id() const;

  private:
    void run();
    void summary(uint64_t shown);

    VkDevice device_;
    float (*refresh_)();
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<PresentRecord> queue_;
    bool stop_ = false;
    uint64_t generation_ = 0;
    std::mutex wait_mutex_; // held across each vkWaitForPresentKHR
    std::mutex id_mutex_;   // the render thread's fields: never held across a wait
    uint64_t last_present_id_ = 0;
    bool stopped_ = false, log_this_present_ = false;
    mutable std::mutex stats_mutex_;
    uint64_t previous_shown_ = 0;
    VkSwapchainKHR previous_swapchain_ = VK_NULL_HANDLE;
    PresentWaitCounts c_;
    uint64_t period_start_ = 0;
    std::thread thread_;
};

// The renderer's log, made when the device and the settings allow it, and its present calls.
void start_present_log(const Device& device, bool window);
void stop_present_log();
// Around one vkQueuePresentKHR: the present id goes into the present info's chain when the log
// runs, and the present is queued for the thread after the call.
class PresentIdLink {
  public:
    PresentIdLink(VkSwapchainKHR swapchain, uint64_t latency_id);
    void chain(VkPresentInfoKHR& info);
    void note();

  private:
    VkSwapchainKHR swapchain_;
    uint64_t id_ = 0;
    VkPresentIdKHR info_{};
};
void present_log_forget_swapchain(VkSwapchainKHR swapchain);

} // namespace zelk::gfx
