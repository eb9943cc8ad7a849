// The low-latency controller: its back-end choice, the frame boundary's waits and Reflex calls,
// and the present-side markers. Every call that names the swapchain is made under the device's
// queue mutex, then the controller mutex.
#include "gfx/present/latency.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/present/fps_limit.h"
#include "gfx/present/frame_pacing.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::gfx {

namespace {

// Shortens the time from input to present by holding the game back at the frame boundary, through
// Reflex, Anti-Lag or a plain limit on queued frames. A frame passes latency_frame_boundary,
// latency_on_input, latency_on_present and latency_on_present_end in that order. Its id travels
// from the boundary to the present through in_flight, and taking it out there also wakes the
// frames-ahead wait. The controller in use is reached through g_current; without one, the
// swapchain and present hooks do nothing.
std::atomic<LowLatency*> g_current{nullptr};
constexpr uint64_t kRecentPresent = 250000000; // ns
constexpr auto kInFlightWait = std::chrono::milliseconds(100);
constexpr uint64_t kSleepWaitNs = 100000000; // ns
constexpr uint64_t kTimingsEveryUs = 200000;

// Indexed by back_end in low_latency_name, so the order has to follow the kLatency values.
const char* const kBackEndNames[] = {"none", "NVIDIA Reflex (VK_NV_low_latency2)",
                                     "AMD Anti-Lag 2 (VK_AMD_anti_lag)"};

// Every time the controller compares has to come from this one clock, since a replacement passed
// in LatencyInputs need not agree with now_ns.
uint64_t now_of(const LowLatency& l) {
    return l.now ? l.now() : now_ns();
}
// Without a device the controller's own mutex stands in, so callers lock in the same order in both
// cases.
std::mutex& queue_mutex(LowLatency& l) {
    return l.device ? l.device->queue_mutex : l.own_queue_mutex;
}
VkDevice vk_device(const LowLatency& l) {
    return l.device ? l.device->device : VK_NULL_HANDLE;
}
bool reflex(const LowLatency& l) {
    return l.back_end == kLatencyReflex && l.active;
}
bool anti_lag(const LowLatency& l) {
    return l.back_end == kLatencyAntiLag && l.active;
}

// Both mutexes held.
void apply_sleep_mode(LowLatency& l) {
    if (!l.swapchain || !reflex(l) || !vk_entry_points.vkSetLatencySleepModeNV) return;
    VkLatencySleepModeInfoNV info =
        vk_struct<VkLatencySleepModeInfoNV>(VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV);
    info.lowLatencyMode = l.ab_on ? VK_TRUE : VK_FALSE;
    info.lowLatencyBoost = l.mode == 3 ? VK_TRUE : VK_FALSE;
    // The interval is the frame time in microseconds, cut to a whole number: 60 fps gives 16666. A
    // target of 0 gives 0, which asks the driver for no limit.
    info.minimumIntervalUs = l.fps_target > 0 ? static_cast<uint32_t>(1000000.0 / l.fps_target) : 0;
    const VkResult r = vk_entry_points.vkSetLatencySleepModeNV(vk_device(l), l.swapchain, &info);
    // This flag gates the markers, the sleep call and latency_reflex_limits. After a refusal they
    // all stop, and the ordinary limiter takes the fps target back.
    l.sleep_mode_set = r == VK_SUCCESS;
    if (r != VK_SUCCESS)
        log_message(LOG_WARN, "lowlat", "vkSetLatencySleepModeNV failed (%d)", r);
    else
        log_message(LOG_INFO, "lowlat", "Reflex sleep mode set: low latency %s, boost %s, interval %u us",
                    info.lowLatencyMode ? "on" : "off", info.lowLatencyBoost ? "on" : "off",
                    info.minimumIntervalUs);
}

// The swapchain Reflex calls may name: set, with its sleep mode accepted (null otherwise).
VkSwapchainKHR accepted_swapchain(LowLatency& l) {
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.sleep_mode_set ? l.swapchain : VK_NULL_HANDLE;
}

// Under the device's queue mutex: a marker only with a swapchain whose sleep mode was accepted.
void marker(LowLatency& l, VkLatencyMarkerNV m, uint64_t id) {
    if (!reflex(l) || !vk_entry_points.vkSetLatencyMarkerNV) return;
    std::lock_guard<std::mutex> q(queue_mutex(l));
    const VkSwapchainKHR sc = accepted_swapchain(l);
    if (!sc) return;
    VkSetLatencyMarkerInfoNV info =
        vk_struct<VkSetLatencyMarkerInfoNV>(VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV);
    info.presentID = id;
    info.marker = m;
    vk_entry_points.vkSetLatencyMarkerNV(vk_device(l), sc, &info);
}

void antilag_update(LowLatency& l, VkAntiLagStageAMD stage, uint64_t index) {
    if (!vk_entry_points.vkAntiLagUpdateAMD) return;
    VkAntiLagPresentationInfoAMD p =
        vk_struct<VkAntiLagPresentationInfoAMD>(VK_STRUCTURE_TYPE_ANTI_LAG_PRESENTATION_INFO_AMD);
    p.stage = stage;
    p.frameIndex = index;
    VkAntiLagDataAMD data = vk_struct<VkAntiLagDataAMD>(VK_STRUCTURE_TYPE_ANTI_LAG_DATA_AMD);
    data.mode = VK_ANTI_LAG_MODE_ON_AMD;
    {
        // Locks only to copy the target, so the caller must not hold the controller mutex. The
        // fraction is cut off: 59.94 becomes 59, and 0 means no limit.
        std::lock_guard<std::mutex> lock(l.mutex);
        data.maxFPS = static_cast<uint32_t>(std::max(l.fps_target, 0.0));
    }
    data.pPresentationInfo = &p;
    vk_entry_points.vkAntiLagUpdateAMD(vk_device(l), &data);
}

void read_timings(LowLatency& l) {
    if (!vk_entry_points.vkGetLatencyTimingsNV) return;
    const uint64_t now_us = now_of(l) / 1000;
    // Called on each Reflex frame boundary, but the driver is asked at most once per 200 ms.
    if (now_us - l.last_timings_query_us < kTimingsEveryUs) return;
    l.last_timings_query_us = now_us;
    std::vector<VkLatencyTimingsFrameReportNV> reports;
    {
        std::lock_guard<std::mutex> q(queue_mutex(l));
        const VkSwapchainKHR sc = accepted_swapchain(l);
        if (!sc) return;
        VkGetLatencyMarkerInfoNV info =
            vk_struct<VkGetLatencyMarkerInfoNV>(VK_STRUCTURE_TYPE_GET_LATENCY_MARKER_INFO_NV);
        // With pTimings still null this call only returns the count. The second call fills the
        // array, whose elements each need their sType set beforehand, and the resize drops entries
        // it did not fill.
        vk_entry_points.vkGetLatencyTimingsNV(vk_device(l), sc, &info);
        if (info.timingCount == 0) return;
        reports.assign(info.timingCount, vk_struct<VkLatencyTimingsFrameReportNV>(
                                             VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV));
        info.pTimings = reports.data();
        vk_entry_points.vkGetLatencyTimingsNV(vk_device(l), sc, &info);
        reports.resize(std::min<size_t>(reports.size(), info.timingCount));
    }
    double gpu_sum = 0, sim_sum = 0;
    uint64_t n = 0, sim_n = 0;
    std::lock_guard<std::mutex> lock(l.mutex);
    for (const VkLatencyTimingsFrameReportNV& r : reports) {
        // Successive queries can return the same frames again, so ids up to the last counted one
        // are skipped. Reports without an input sample, or with a GPU end before it, are dropped
        // too, as the unsigned difference would wrap.
        if (r.presentID <= l.last_report_present_id || r.inputSampleTimeUs == 0 ||
            r.gpuRenderEndTimeUs < r.inputSampleTimeUs)
            continue;
        gpu_sum += static_cast<double>(r.gpuRenderEndTimeUs - r.inputSampleTimeUs) / 1000.0;
        if (r.simStartTimeUs != 0 && r.presentEndTimeUs >= r.simStartTimeUs) {
            sim_sum += static_cast<double>(r.presentEndTimeUs - r.simStartTimeUs) / 1000.0;
            ++sim_n;
        }
        l.last_report_present_id = r.presentID;
        ++n;
    }
    if (!n) return;
    const double gpu = gpu_sum / static_cast<double>(n),
                 sim = sim_n ? sim_sum / static_cast<double>(sim_n) : 0.0;
    // The first result is taken as it is; later ones weigh a tenth, so an average of 20 ms and a
    // new 30 ms give 21 ms.
    l.input_to_gpu_end_ms = l.timings_valid ? 0.1 * gpu + 0.9 * l.input_to_gpu_end_ms : gpu;
    l.sim_to_present_ms = l.timings_valid ? 0.1 * sim + 0.9 * l.sim_to_present_ms : sim;
    l.timings_valid = true;
    l.driver_reports.fetch_add(n);
}

} // namespace

LatencySettings latency_output_settings() {
    static constexpr std::string_view kModes[] = {"off", "auto", "on", "boost"};
    LatencySettings s;
    const std::string mode = get_string("latency", "mode", "off");
    for (uint8_t i = 0; i < 4; ++i)
        if (mode == kModes[i]) s.mode = i;
    const int64_t ahead = get_int("latency", "frames_ahead", -1);
    // Any negative value becomes -1, which turns the frames-ahead wait off; larger values stop at
    // 3, so 7 becomes 3.
    s.frames_ahead = ahead < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(ahead, 3));
    s.log_timings = get_bool("latency", "log_timings", false);
    return s;
}

LowLatency* make_low_latency(const LatencyInputs& in) {
    auto* l = new LowLatency;
    l->device = in.device;
    l->now = in.now;
    l->reflex_limiter = in.reflex_limiter;
    // Starts from the stored target, so one that was set before the controller existed still
    // applies.
    l->fps_target = latency_fps_target();
    l->mode = in.settings.mode;
    l->frames_ahead = in.settings.frames_ahead;
    l->log_timings = in.settings.log_timings;
    const Device* d = in.device;
    // Mode 0 uses no back end, and the queue limit then follows the pacing place. In the other
    // modes Reflex comes first and needs present ids as well, then Anti-Lag; with neither, the
    // frames-ahead wait still works because limiter_at_boundary is set.
    if (l->mode == 0) {
        l->limiter_at_boundary = in.pace_on_main;
    } else if (d && d->low_latency2 && d->present_id) {
        l->back_end = kLatencyReflex;
        l->active = true;
        l->limiter_at_boundary = true;
    } else if (d && d->anti_lag) {
        l->back_end = kLatencyAntiLag;
        l->active = true;
        l->limiter_at_boundary = true;
    } else {
        log_message(LOG_WARN, "lowlat",
                    "low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor "
                    "VK_AMD_anti_lag: off");
        l->limiter_at_boundary = true;
    }
    l->ab_period_s = in.ab_period_s;
    if (l->ab_period_s > 0) l->next_toggle = now_of(*l) + static_cast<uint64_t>(l->ab_period_s * 1e9);
    // tracking is the early exit of all per-frame calls. It depends on active, which is why the
    // semaphore failure below works it out again.
    l->tracking = l->active || l->limiter_at_boundary || l->log_timings;
    log_message(LOG_INFO, "lowlat", "frame pacing: %s (frames_ahead %d)",
                in.pace_on_main ? "limiter at the frame boundary" : "limiter in the present call",
                l->frames_ahead);
    l->swapchain_info =
        vk_struct<VkSwapchainLatencyCreateInfoNV>(VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV);
    if (reflex(*l)) {
        l->swapchain_info.latencyModeEnable = VK_TRUE;
        VkSemaphoreTypeCreateInfo type =
            vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
        // The sleep call signals a rising counter value, which only a timeline semaphore can
        // carry.
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo ci =
            vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type);
        if (!vk_entry_points.vkCreateSemaphore ||
            vk_entry_points.vkCreateSemaphore(vk_device(*l), &ci, nullptr, &l->sleep_semaphore) !=
                VK_SUCCESS) {
            l->sleep_semaphore = VK_NULL_HANDLE;
            log_message(LOG_WARN, "lowlat", "cannot create the Reflex sleep semaphore: off");
            l->back_end = kLatencyNone;
            l->active = false;
            l->tracking = l->limiter_at_boundary || l->log_timings;
        } else {
            vk_semaphores_gauge().add(1);
        }
    }
    log_message(LOG_INFO, "lowlat", "low latency: %s (mode %d, backend %s)", l->active ? "on" : "off",
                l->mode, low_latency_name(*l));
    return l;
}

void destroy_low_latency(LowLatency* l) {
    if (!l) return;
    LowLatency* expected = l;
    // Clears the global only if it still points to this controller, so destroying an unpublished
    // one leaves the current one in place. No other thread may still be inside a call on l, since
    // it is deleted below.
    g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    if (l->sleep_semaphore) {
        // The driver may still have a signal pending on the semaphore, so the device has to be
        // idle before it is destroyed.
        if (l->device) wait_idle(*l->device);
        vk_entry_points.vkDestroySemaphore(vk_device(*l), l->sleep_semaphore, nullptr);
        vk_semaphores_gauge().sub(1);
    }
    delete l;
}

void start_low_latency(Device& device) {
    LatencyInputs in;
    in.device = &device;
    in.settings = latency_output_settings();
    in.pace_on_main = pace_on_main();
    in.ab_period_s = get_double("latency", "ab_toggle_s", 0);
    static const bool reflex_limiter = get_bool("latency", "reflex_limiter", false);
    in.reflex_limiter = reflex_limiter;
    // The old controller goes away before the new one is built, so current_low_latency returns
    // null in between. The new one knows no swapchain until latency_swapchain_created runs.
    stop_low_latency();
    publish_low_latency(make_low_latency(in));
}

void stop_low_latency() {
    destroy_low_latency(current_low_latency());
}

void publish_low_latency(LowLatency* l) {
    g_current.store(l, std::memory_order_release);
}
LowLatency* current_low_latency() {
    return g_current.load(std::memory_order_acquire);
}
const char* low_latency_name(const LowLatency& l) {
    return l.back_end <= 2 ? kBackEndNames[l.back_end] : "none";
}

void latency_set_fps_target(LowLatency& l, double hz) {
    std::lock_guard<std::mutex> q(queue_mutex(l));
    std::lock_guard<std::mutex> lock(l.mutex);
    l.fps_target = std::max(hz, 0.0);
    if (l.active) apply_sleep_mode(l);
}

bool latency_reflex_limits(LowLatency& l) {
    // With reflex_limiter set this is always false, so pace_frame_boundary keeps using the frame
    // limiter even while Reflex is active.
    if (l.reflex_limiter || !reflex(l)) return false;
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.sleep_mode_set && l.ab_on && l.fps_target > 0;
}

void latency_set_swapchain(LowLatency& l, VkSwapchainKHR swapchain) {
    std::lock_guard<std::mutex> q(queue_mutex(l));
    std::lock_guard<std::mutex> lock(l.mutex);
    l.swapchain = swapchain;
    // The sleep mode belongs to a swapchain, so acceptance by the previous one says nothing about
    // this one. Clearing the flag first also covers the early returns of apply_sleep_mode.
    l.sleep_mode_set = false;
    if (l.active) apply_sleep_mode(l);
}

void latency_forget_swapchain(LowLatency& l, VkSwapchainKHR swapchain) {
    std::lock_guard<std::mutex> lock(l.mutex);
    // A replacement may be registered before the old swapchain is destroyed; the comparison keeps
    // that late destruction from dropping the new one.
    if (l.swapchain != swapchain) return;
    l.swapchain = VK_NULL_HANDLE;
    l.sleep_mode_set = false;
}

void latency_chain_swapchain_info(LowLatency& l, VkSwapchainCreateInfoKHR* info) {
    if (!info || !reflex(l)) return;
    // Puts the controller's own struct at the head of the pNext chain. The pointer leads into l,
    // so the controller must outlive the swapchain creation that reads it.
    l.swapchain_info.pNext = info->pNext;
    info->pNext = &l.swapchain_info;
}

// Runs before the new frame enters in_flight: with frames_ahead 1, one earlier frame may still be
// unpresented, with 0 none. When pacing on the main thread it is called ahead of the limiter and
// again from latency_frame_boundary, where it normally passes at once because presents only shrink
// the queue.
void latency_wait_frames_ahead(LowLatency& l) {
    if (!l.tracking) return;
    std::unique_lock<std::mutex> lock(l.mutex);
    if (!l.limiter_at_boundary || !l.ab_on || l.frames_ahead < 0) return;
    const uint64_t last = l.last_present_time.load();
    const bool recent = last != 0 && now_of(l) - last <= kRecentPresent;
    const size_t allowed = static_cast<size_t>(l.frames_ahead);
    if (recent) {
        // wait_for releases the mutex, so latency_on_present can take frames out. If 100 ms pass
        // without enough presents the queue is emptied, or frames that never get presented would
        // hold up every later boundary.
        if (!l.in_flight_cv.wait_for(lock, kInFlightWait, [&] { return l.in_flight.size() <= allowed; }))
            l.in_flight.clear();
    } else {
        l.in_flight.clear(); // presents stalled: nothing to wait for
    }
}

void latency_frame_boundary(LowLatency& l) {
    if (!l.tracking) return;
    const uint64_t id = l.frame_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    const uint64_t t0 = now_of(l);
    // Switches low latency on and off each period so the two states can be compared. The averages
    // are marked invalid so that values from one state do not blend into the other.
    if (l.ab_period_s > 0 && t0 >= l.next_toggle) {
        std::lock_guard<std::mutex> q(queue_mutex(l));
        std::lock_guard<std::mutex> lock(l.mutex);
        l.ab_on = !l.ab_on;
        l.next_toggle = t0 + static_cast<uint64_t>(l.ab_period_s * 1e9);
        l.last_toggle = t0;
        l.input_to_present_valid = false;
        l.timings_valid = false;
        apply_sleep_mode(l);
    }
    latency_wait_frames_ahead(l);
    bool ab_on = false;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        ab_on = l.ab_on;
    }
    if (reflex(l) && ab_on && vk_entry_points.vkLatencySleepNV) {
        uint64_t value = 0;
        // Stays VK_NOT_READY when no accepted swapchain exists, which skips the semaphore wait
        // below.
        VkResult r = VK_NOT_READY;
        {
            std::lock_guard<std::mutex> q(queue_mutex(l));
            std::lock_guard<std::mutex> lock(l.mutex);
            if (l.swapchain && l.sleep_mode_set) {
                // Timeline values must rise, so each sleep takes the next number and waits for
                // exactly that one.
                value = ++l.sleep_value;
                VkLatencySleepInfoNV info =
                    vk_struct<VkLatencySleepInfoNV>(VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV);
                info.signalSemaphore = l.sleep_semaphore;
                info.value = value;
                r = vk_entry_points.vkLatencySleepNV(vk_device(l), l.swapchain, &info);
            }
        }
        if (r == VK_SUCCESS && vk_entry_points.vkWaitSemaphores) {
            VkSemaphoreWaitInfo wi = vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
            wi.semaphoreCount = 1;
            wi.pSemaphores = &l.sleep_semaphore;
            wi.pValues = &value;
            // vkLatencySleepNV returns at once and the delay happens here, after both mutexes are
            // released, so the render thread can go on submitting. The timeout keeps a missing
            // signal from hanging the game.
            vk_entry_points.vkWaitSemaphores(vk_device(l), &wi, kSleepWaitNs);
        }
    } else if (anti_lag(l) && ab_on) {
        antilag_update(l, VK_ANTI_LAG_STAGE_INPUT_AMD, id);
    }
    const uint64_t t1 = now_of(l);
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // The span from t0 covers the frames-ahead wait as well as the driver's delay; each frame
        // weighs one twentieth.
        l.sleep_avg_ms = 0.95 * l.sleep_avg_ms + 0.05 * static_cast<double>(t1 - t0) / 1e6;
    }
    marker(l, VK_LATENCY_MARKER_SIMULATION_START_NV, id);
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // Queued only after the waits, so a frame never waits for itself. The bound keeps the
        // queue from growing when nothing is presented.
        l.in_flight.push_back(id);
        while (l.in_flight.size() > kMaxInFlight)
            l.in_flight.pop_front();
    }
    l.boundaries.fetch_add(1);
    if (reflex(l)) read_timings(l);
}

void latency_on_input(LowLatency& l) {
    if (!l.tracking) return;
    const uint64_t id = l.frame_counter.load(std::memory_order_acquire);
    // Uses the id the last latency_frame_boundary handed out, so it has to run after it. Slots
    // repeat every 64 frames: frame 70 overwrites the time of frame 6.
    l.input_times[id % 64].store(now_of(l));
    marker(l, VK_LATENCY_MARKER_INPUT_SAMPLE_NV, id);
}

uint64_t latency_on_present(LowLatency& l) {
    if (!l.tracking) return 0;
    uint64_t a = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (!l.in_flight.empty()) {
            a = l.in_flight.front();
            l.in_flight.pop_front();
        }
    }
    l.in_flight_cv.notify_all();
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // Present ids must rise even when a present has no queued frame. After id 7, frame 10
        // gives 10, while an empty queue (a = 0) gives 8. presented_frame keeps the real frame id,
        // because the input time is looked up by that and not by the present id.
        id = l.present_id = l.last_present_id = std::max(l.last_present_id + 1, a);
        l.presented_frame = a;
    }
    l.last_present_time.store(now_of(l));
    marker(l, VK_LATENCY_MARKER_RENDERSUBMIT_END_NV, id);
    marker(l, VK_LATENCY_MARKER_PRESENT_START_NV, id);
    if (anti_lag(l)) antilag_update(l, VK_ANTI_LAG_STAGE_PRESENT_AMD, id);
    return id;
}

void latency_on_present_end(LowLatency& l) {
    if (!l.tracking) return;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        id = l.present_id;
    }
    marker(l, VK_LATENCY_MARKER_PRESENT_END_NV, id);
    const uint64_t now = now_of(l);
    std::lock_guard<std::mutex> lock(l.mutex);
    // A present without a frame has no input time and is left out. Comparing now with input avoids
    // an unsigned wrap if the slot has been rewritten, and values of 2000 ms or more are ignored
    // so a long pause does not spoil the average.
    const uint64_t input = l.presented_frame ? l.input_times[l.presented_frame % 64].load() : 0;
    if (input && now >= input) {
        const double v = static_cast<double>(now - input) * 1e-6;
        if (v < 2000) {
            l.input_to_present_ms = l.input_to_present_valid ? 0.05 * v + 0.95 * l.input_to_present_ms : v;
            l.input_to_present_valid = true;
        }
    }
    if (l.log_timings && now - l.last_timings_log > 1000000000ull) {
        l.last_timings_log = now;
        log_message(
            LOG_INFO, "lowlat",
            "%s: state %s since %.1f s: input->present %.2f ms, sleep %.2f ms, input->gpu end %.2f ms, "
            "sim->present %.2f ms (%llu driver reports)",
            low_latency_name(l), l.ab_on ? "on" : "off",
            l.last_toggle ? static_cast<double>(now - l.last_toggle) * 1e-9 : 0.0, l.input_to_present_ms,
            l.sleep_avg_ms, l.input_to_gpu_end_ms, l.sim_to_present_ms,
            static_cast<unsigned long long>(l.driver_reports.load()));
    }
}

void latency_swapchain_created(VkSwapchainKHR swapchain) {
    if (LowLatency* l = current_low_latency()) latency_set_swapchain(*l, swapchain);
}
void latency_swapchain_destroyed(VkSwapchainKHR swapchain) {
    if (LowLatency* l = current_low_latency()) latency_forget_swapchain(*l, swapchain);
}
// Has to run before the swapchain is created, while latency_swapchain_created follows once the
// handle exists.
void latency_before_swapchain(VkSwapchainCreateInfoKHR* info) {
    if (LowLatency* l = current_low_latency()) latency_chain_swapchain_info(*l, info);
}

} // namespace zelk::gfx
