// The "present-wait" thread and its refresh classes.
#include "gfx/present/present_wait_log.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/present/fps_limit.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace zelk::gfx {

namespace {

// Short slices bound how long a wait keeps wait_mutex_ and how soon the thread notices stop_ or a
// new generation.
constexpr uint64_t kWaitSlice = 10000000;      // ns per vkWaitForPresentKHR
constexpr uint64_t kNotSeenAfter = 2000000000; // ns after the call
constexpr uint64_t kPeriod = 60000000000ull;   // ns between summaries

// Guards the pointer and is held through each call on the log, so stop_present_log cannot destroy
// it in mid-call.
std::mutex g_log_mutex;
std::unique_ptr<PresentWaitLog> g_log;

double ms(uint64_t ns) {
    return static_cast<double>(ns) * 1e-6;
}

} // namespace

PresentWaitLog::PresentWaitLog(VkDevice device, float (*refresh)()) : device_(device), refresh_(refresh) {
    // Started in the body, once every member is initialised, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
    log_message(
        LOG_INFO, "gfx.present",
        "present wait log on: when each frame reached the screen, a summary every 60 s ([gfx] present_log)");
}

PresentWaitLog::~PresentWaitLog() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Set under the queue mutex so the thread cannot test its predicate, miss the notification
        // and then sleep for good.
        stop_ = true;
    }
    queue_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// With 7 as the last id, a call with 0 gives 8 and a call with 12 gives 12, while 5 stops the log
// for its lifetime. A low-latency id is still handed back after that so the present can carry it,
// but it is no longer queued.
uint64_t PresentWaitLog::next_present_id(uint64_t id) {
    std::lock_guard<std::mutex> lock(id_mutex_);
    log_this_present_ = false;
    if (stopped_) return id;
    const uint64_t r = id ? id : last_present_id_ + 1;
    if (r > last_present_id_) {
        last_present_id_ = r;
        log_this_present_ = true;
        return r;
    }
    stopped_ = true;
    log_message(LOG_INFO, "gfx.present",
                "present wait log: stopped (present ids taken by low latency went backwards)");
    return id;
}

void PresentWaitLog::note_present_id(VkSwapchainKHR swapchain, uint64_t id) {
    {
        std::lock_guard<std::mutex> il(id_mutex_);
        // log_this_present_ speaks for the latest next_present_id call, so each present must
        // finish this pair before the next begins.
        if (!swapchain || !id || !log_this_present_) return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // The dropped record may be the one the thread is waiting on, which is why run() checks
        // the front before popping.
        if (queue_.size() >= kPresentQueueMax) queue_.pop_front();
        queue_.push_back({swapchain, id, now_ns(), generation_});
    }
    queue_cv_.notify_all();
}

void PresentWaitLog::forget_swapchain(VkSwapchainKHR swapchain) {
    if (!swapchain) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Raised before wait_mutex_ is taken below, so the thread gives up after its current slice
        // instead of starting another wait on the old swapchain.
        ++generation_;
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [&](const PresentRecord& r) { return r.swapchain == swapchain; }),
                     queue_.end());
    }
    // Taking the wait mutex also waits out a vkWaitForPresentKHR on the old swapchain.
    std::lock_guard<std::mutex> wl(wait_mutex_);
    {
        std::lock_guard<std::mutex> il(id_mutex_);
        // Present ids need to rise only within one swapchain, so the next one can start again from
        // 1.
        last_present_id_ = 0;
    }
    std::lock_guard<std::mutex> sl(stats_mutex_);
    // Stops the gap between swapchains from counting as an interval, even if the driver reuses the
    // same handle value.
    previous_swapchain_ = VK_NULL_HANDLE;
}

void PresentWaitLog::run() {
    platform::set_current_thread_name("present-wait");
    for (;;) {
        PresentRecord rec;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            // Copied, not popped: the record stays queued during the wait, so forget_swapchain can
            // still remove it.
            rec = queue_.front();
        }
        bool seen = false;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(queue_mutex_);
                if (stop_) return;
                if (rec.generation != generation_) break;
            }
            VkResult r = VK_ERROR_UNKNOWN;
            {
                std::lock_guard<std::mutex> wl(wait_mutex_);
                bool same = false;
                {
                    // Checked again under wait_mutex_, because forget_swapchain may have finished
                    // since the check above and its caller may then destroy the swapchain.
                    std::lock_guard<std::mutex> lock(queue_mutex_);
                    same = rec.generation == generation_;
                }
                if (!same) break;
                r = vk_entry_points.vkWaitForPresentKHR
                        ? vk_entry_points.vkWaitForPresentKHR(device_, rec.swapchain, rec.present_id,
                                                              kWaitSlice)
                        : VK_ERROR_UNKNOWN;
            }
            if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
                record_shown(rec, now_ns());
                seen = true;
                break;
            }
            // Only a timeout is retried, until 2 s after the present call; any other result gives
            // the frame up as not seen.
            if (r == VK_TIMEOUT && now_ns() - rec.call_time <= kNotSeenAfter) continue;
            break;
        }
        if (!seen) {
            std::lock_guard<std::mutex> sl(stats_mutex_);
            ++c_.not_seen;
        }
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // The front may have changed during the wait, through the size limit or forget_swapchain;
        // popping blindly would lose another frame's record.
        if (!queue_.empty() && queue_.front().swapchain == rec.swapchain &&
            queue_.front().present_id == rec.present_id)
            queue_.pop_front();
    }
}

void PresentWaitLog::record_shown(const PresentRecord& rec, uint64_t shown) {
    std::lock_guard<std::mutex> sl(stats_mutex_);
    if (!period_start_) period_start_ = shown;
    const double call = shown > rec.call_time ? ms(shown - rec.call_time) : 0.0;
    c_.call_sum += call;
    c_.call_longest = std::max(c_.call_longest, call);
    ++c_.call_to_screen_count;
    if (previous_shown_ && previous_swapchain_ == rec.swapchain) {
        const double interval = shown > previous_shown_ ? ms(shown - previous_shown_) : 0.0;
        float hz = refresh_ ? refresh_() : 0.0f;
        // An unknown (0) or implausible rate falls back to 60 Hz, which also keeps the division
        // below from meeting zero.
        if (hz < 20 || hz > 1000) hz = 60;
        const double p = 1000.0 / hz;
        ++c_.intervals;
        c_.interval_sum += interval;
        c_.longest = std::max(c_.longest, interval);
        // Limits sit halfway between whole refreshes: at 60 Hz they are about 8.3, 25 and 41.7 ms,
        // so a 33.3 ms interval counts as two.
        if (interval < 0.5 * p)
            ++c_.under_half;
        else if (interval < 1.5 * p)
            ++c_.one;
        else if (interval < 2.5 * p)
            ++c_.two;
        else
            ++c_.three_or_more;
    }
    previous_shown_ = shown;
    previous_swapchain_ = rec.swapchain;
    if (shown - period_start_ >= kPeriod) summary(shown);
}

// Runs with stats_mutex_ already held by record_shown; locking it here would deadlock.
void PresentWaitLog::summary(uint64_t shown) {
    const uint64_t n = c_.intervals;
    const double pct = n ? 100.0 / static_cast<double>(n) : 0.0;
    // The under-half class takes no part in the evenly paced figure. If 450 of 500 intervals
    // lasted one refresh, pct is 0.2 and the figure is 90%.
    const uint64_t mode = std::max({c_.one, c_.two, c_.three_or_more});
    log_message(
        LOG_INFO, "gfx.present",
        "present wait (%.0f s): %llu frames shown; intervals in refreshes of the %.1f Hz display: 1: %.1f%%, "
        "2: "
        "%.1f%%, 3 or more: %.1f%%, under half a refresh (replaced, or shown together): %.1f%%; evenly paced "
        "(the most common interval) %.1f%%; mean interval %.2f ms, longest %.1f ms; present call to screen "
        "%.1f ms on average, %.1f at most; %llu not seen shown ([gfx] present_log)",
        static_cast<double>(shown - period_start_) * 1e-9, static_cast<unsigned long long>(n + 1),
        refresh_ ? static_cast<double>(refresh_()) : 0.0, static_cast<double>(c_.one) * pct,
        static_cast<double>(c_.two) * pct, static_cast<double>(c_.three_or_more) * pct,
        static_cast<double>(c_.under_half) * pct, static_cast<double>(mode) * pct,
        n ? c_.interval_sum / static_cast<double>(n) : 0.0, c_.longest,
        c_.call_to_screen_count ? c_.call_sum / static_cast<double>(c_.call_to_screen_count) : 0.0,
        c_.call_longest, static_cast<unsigned long long>(c_.not_seen));
    // previous_shown_ is kept, so the first interval of the new period reaches back to the last
    // frame of this one.
    c_ = PresentWaitCounts{};
    period_start_ = shown;
}

PresentWaitCounts PresentWaitLog::counts() const {
    std::lock_guard<std::mutex> sl(stats_mutex_);
    return c_;
}
size_t PresentWaitLog::queued() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
}
uint64_t PresentWaitLog::front_id() const {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // 0 can only mean an empty queue, as note_present_id refuses id 0.
    return queue_.empty() ? 0 : queue_.front().present_id;
}

void start_present_log(const Device& device, bool window) {
    // Read once, on the first call; later changes to the setting have no effect until the process
    // restarts.
    static const bool on = get_bool("gfx", "present_log", true);
    if (!window || !on || !device.present_wait || !device.present_id) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log = std::make_unique<PresentWaitLog>(device.device, display_refresh_hz);
}

void stop_present_log() {
    // Declared outside the locked block so that the destructor's join runs after g_log_mutex is
    // released and does not hold up presents.
    std::unique_ptr<PresentWaitLog> old;
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        old = std::move(g_log);
    }
}

// Without a log id_ stays 0, which turns chain() and note() into no-ops.
PresentIdLink::PresentIdLink(VkSwapchainKHR swapchain, uint64_t latency_id) : swapchain_(swapchain) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log) id_ = g_log->next_present_id(latency_id);
}

void PresentIdLink::chain(VkPresentInfoKHR& info) {
    if (!id_) return;
    info_.sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR;
    info_.pNext = info.pNext;
    info_.swapchainCount = 1;
    info_.pPresentIds = &id_;
    // The present info now points into this object, so it must stay alive and in place until
    // vkQueuePresentKHR returns.
    info.pNext = &info_;
}

void PresentIdLink::note() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The log may have been stopped since the constructor, so it is tested again.
    if (g_log && id_) g_log->note_present_id(swapchain_, id_);
}

// Call this before destroying the swapchain: it returns only once the thread is out of any wait on
// it.
void present_log_forget_swapchain(VkSwapchainKHR swapchain) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log) g_log->forget_swapchain(swapchain);
}

} // namespace zelk::gfx
