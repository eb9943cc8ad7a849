/*
 * Makes background pipeline builds yield to the game's frames. A compile thread sets its priority
 * when it starts and calls pace_compile after low-priority builds; that compares the recent frame
 * times with a threshold and sleeps for part of the excess, unless more pressing work is queued.
 * The settings are read once into function-local statics, so later changes to them have no effect.
 * The counters are atomics because several threads can pace at the same time.
 */
#include "gfx/nvn/pipelines/compile_pacing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "kernel/host_sched_policy.h"
#include "platform/clock.h"
#include "platform/cpu_topology.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

namespace zelk::nvn {

namespace {
std::atomic<uint64_t> g_frame_start{0};
std::atomic<uint64_t> g_step_asides{0}, g_step_ms{0}, g_skips{0};

std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Linux has no memory priority or power throttling per thread: said once, then nothing.
void note_no_equivalent(const char* what) {
    static std::atomic<uint32_t> said{0};
    // The first letter picks the bit: m for memory priority, anything else for power throttling.
    // fetch_or returns the earlier bits, so only the first caller for a bit logs.
    const uint32_t bit = what[0] == 'm' ? 1u : 2u;
    if (!(said.fetch_or(bit) & bit))
        log_message(LOG_INFO, "nvn.gpl", "%s of build threads: this system has no equivalent; left as it is",
                    what);
}
} // namespace

void note_frame_start(uint64_t ns) {
    g_frame_start.store(ns, std::memory_order_relaxed);
}
uint64_t frame_start_ns() {
    return g_frame_start.load(std::memory_order_relaxed);
}

bool frame_started_recently() {
    const uint64_t start = frame_start_ns();
    if (!start) return false;
    const uint64_t now = now_ns();
    // The first test keeps the unsigned subtraction from wrapping to a huge value; the window is
    // 100 ms.
    return now >= start && now - start < 100'000'000ull;
}

bool frame_clock_age(uint64_t& frames, double& ms_since) {
    frames = diag::present_count();
    if (!frames) return false;
    const uint64_t last = diag::present_stamp(frames - 1), now = diag::frame_clock_now();
    ms_since = now > last ? double(now - last) * 1000.0 / double(diag::frame_clock_frequency()) : 0.0;
    return true;
}

uint32_t last_frame_times(double* out, uint32_t n) {
    const uint64_t frames = diag::present_count();
    if (frames < 2) return 0;
    // A duration needs two stamps, hence frames - 1. With 10 frames and n = 3 the loop reads
    // indexes 7 to 9, each against the stamp before it, so index - 1 cannot fall below 0.
    const uint64_t have = std::min<uint64_t>({n, frames - 1, 65534});
    const double per_ms = 1000.0 / double(diag::frame_clock_frequency());
    for (uint64_t i = 0; i < have; ++i) {
        const uint64_t index = frames - have + i;
        const uint64_t a = diag::present_stamp(index - 1), b = diag::present_stamp(index);
        out[i] = b > a ? double(b - a) * per_ms : 0.0;
    }
    return uint32_t(have);
}

uint32_t pace_sleep_ms(double over, int64_t limit_ms) {
    if (limit_ms <= 0 || over <= 0) return 0;
    // Half the excess, cut to whole milliseconds, plus one: 5 ms over gives 2 + 1 = 3 ms, while 30
    // ms over gives 16, which a limit of 8 reduces to 8.
    return uint32_t(std::min<int64_t>(int64_t(over * 0.5) + 1, limit_ms));
}

void pace_compile() {
    static const int64_t limit = std::clamp<int64_t>(get_int("nvn", "compile_pace_ms", 8), 0, 50);
    static const double after = get_double("nvn", "compile_pace_after_ms", 20.0);
    if (limit == 0) return;
    uint64_t frames = 0;
    double since = 0, last = 0;
    if (!frame_clock_age(frames, since) || frames < 2) return;
    if (last_frame_times(&last, 1) != 1) return;
    // The larger value catches both a long frame that has ended and one still running late. With a
    // threshold of 20, 12 ms since the last present and a last frame of 31 ms, over is 11 and the
    // sleep is 6 ms.
    const double over = std::max(since, last) - after;
    if (over <= 0) return;
    // A sleep now would keep this thread from that work. The call locks the GplState mutex, so the
    // caller of pace_compile must not hold it.
    if (urgent_work_waiting()) {
        g_skips.fetch_add(1);
        return;
    }
    const uint32_t ms = pace_sleep_ms(over, limit);
    platform::sleep_ns(uint64_t(ms) * 1'000'000ull);
    if (g_step_asides.fetch_add(1) == 0)
        log_message(LOG_INFO, "nvn.gpl",
                    "compile threads step aside for late frames: up to %lld ms after a frame over %.0f ms "
                    "([nvn] compile_pace_ms)",
                    (long long)limit, after);
    g_step_ms.fetch_add(ms);
}

PacingCounts pacing_counts() {
    return {g_step_asides.load(), g_step_ms.load(), g_skips.load()};
}

bool compile_eco_for(const char* text, bool hybrid) {
    const std::string t = lower(text ? text : "");
    if (t.empty() || t == "auto") return hybrid;
    // Text that is not recognised counts as on.
    return !(t == "false" || t == "0" || t == "off" || t == "no");
}

bool cpu_is_hybrid() {
    static const bool hybrid = [] {
        const platform::HostCoreList list = platform::read_host_cores();
        // With no cores, lo would stay 255 and hi 0, and the comparison below would report a
        // hybrid.
        if (list.cores.empty()) return false;
        uint8_t lo = 255, hi = 0;
        for (const auto& c : list.cores)
            lo = std::min(lo, c.efficiency_class), hi = std::max(hi, c.efficiency_class);
        return lo != hi;
    }();
    return hybrid;
}

bool compile_eco_enabled() {
    static const bool on = [] {
        const std::string text = get_string("nvn", "compile_eco", "auto");
        const bool value = compile_eco_for(text.c_str(), cpu_is_hybrid());
        const std::string t = lower(text);
        if (t.empty() || t == "auto")
            log_message(
                LOG_INFO, "nvn.gpl", "[nvn] compile_eco = auto: background pipeline builds %s (%s CPU)",
                value ? "in efficiency mode" : "at full speed", cpu_is_hybrid() ? "hybrid" : "not a hybrid");
        return value;
    }();
    return on;
}

void apply_compile_priority(bool background) {
    // Any text other than "idle" or "normal" ends up at priority -1.
    static const std::string priority = get_string("nvn", "compile_priority", "below");
    const uint64_t tid = platform::current_thread_id();
    // Refused changes (raising needs CAP_SYS_NICE) are ignored.
    if (priority == "idle")
        platform::set_thread_idle(tid);
    else
        platform::set_thread_priority(tid, priority == "normal" ? 0 : -1);
    if (kernel::high_qos_enabled()) note_no_equivalent("memory priority");
    if (background && compile_eco_enabled()) note_no_equivalent("power throttling");
}

void boost_builder_thread(uint64_t tid) {
    if (tid) platform::set_thread_priority(tid, 1);
}

} // namespace zelk::nvn
