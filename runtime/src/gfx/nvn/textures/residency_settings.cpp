/*
 * Turns configuration and video memory figures into the settings, clock and pressure percentage
 * that residency decisions rest on. Each setting is read and logged on first use, then kept under
 * one mutex until a test reset. Live usage is sampled at most every 250 ms into atomics, and
 * residency_pressure combines it with the optional test budget and the optional OS figure. Heap
 * figures, OS percentage and clock can each be replaced by a setter.
 */
#include "gfx/nvn/textures/residency_settings.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/output/picture/dynres.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_stats.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::nvn {
namespace {

// Values below lo_from become lo_to. The callers pass lo_from one above lo_to, so for whole
// numbers this is a plain clamp: with 11 and 10, a setting of 5 gives 10 and 11 stays 11.
int64_t clamp_at(int64_t v, int64_t lo_from, int64_t lo_to, int64_t hi) {
    if (v < lo_from) return lo_to;
    return std::min(v, hi);
}

std::string lower_text(const char* key) {
    std::string text = get_string("gfx", key, "auto");
    // tolower is undefined for negative values, which a plain char can hold, hence the detour
    // through unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every once-decided value; a test reset forgets them all.
struct Decisions {
    // Guards the members below; an empty optional means not decided yet. It is not recursive, so a
    // function holding it must not call another one that takes it.
    std::mutex mutex;
    std::optional<ResidencySettings> settings;
    std::optional<bool> pacing, os_pressure;
    std::optional<uint32_t> trim_ms;
    std::optional<uint64_t> test_budget;
    bool os_logged = false;
};
Decisions& decisions() {
    static Decisions d;
    return d;
}

// Zero means no fixed clock.
std::atomic<uint32_t> fixed_clock{0};
std::atomic<VideoHeapSource> heap_source{nullptr};
std::atomic<int32_t (*)()> os_source{nullptr};
std::atomic<int64_t> live_next_ms{0};
// -1 stands for no usable reading.
std::atomic<int32_t> live_last{-1};
std::atomic<uint64_t> budget_last{0};

VideoHeapFigures allocator_heap() {
    gfx::VideoMemoryFigures f;
    const gfx::VideoMemoryProvider provider = gfx::video_memory_provider();
    if (!provider) return {};
    provider(f);
    return {f.heap_size != 0 || f.budget != 0, f.taken, f.handed_out, f.usage, f.budget};
}

VideoHeapFigures heap_figures() {
    const VideoHeapSource s = heap_source.load();
    return s ? s() : allocator_heap();
}

std::atomic<bool> settings_loaded{false};

} // namespace

const ResidencySettings& residency_settings() {
    Decisions& d = decisions();
    // The acquire pairs with the release store below, so a thread that sees the flag also sees the
    // finished settings and can skip the mutex.
    if (settings_loaded.load(std::memory_order_acquire)) return *d.settings; // read per texture in a pass
    std::lock_guard lock(d.mutex);
    if (!d.settings) {
        ResidencySettings s;
        s.percent = int32_t(clamp_at(get_int("gfx", "residency_percent", 80), 11, 10, 100));
        s.idle_s = uint32_t(clamp_at(get_int("gfx", "residency_idle_s", 60), 2, 1, 86400));
        s.dim = uint32_t(clamp_at(get_int("gfx", "residency_dim", 256), 5, 4, 16384));
        s.restore_max = uint32_t(clamp_at(get_int("gfx", "residency_restore_max", 8), 2, 1, 1024));
        s.restore_mb = uint32_t(clamp_at(get_int("gfx", "residency_restore_mb", 8), 2, 1, 4096));
        s.catchup_ms =
            uint32_t(clamp_at(get_int("gfx", "residency_restore_catchup_ms", 2000), 101, 100, 600000));
        // The urgent line is 92% unless the normal line is higher: 80 gives 92, 95 gives 95.
        // Urgent passes never wait longer than the normal idle time, and at most 10 seconds.
        s.urgent_line = std::max(92, s.percent);
        s.urgent_idle_s = std::min(s.idle_s, 10u);
        d.settings = s;
        settings_loaded.store(true, std::memory_order_release);
    }
    return *d.settings;
}

bool residency_pacing() {
    Decisions& d = decisions();
    std::lock_guard lock(d.mutex);
    if (!d.pacing) {
        const std::string text = lower_text("residency_pressure_pacing");
        const bool automatic = text.empty() || text == "auto";
        // Without an explicit setting, pacing follows whether the memory limits are scaled.
        d.pacing = automatic ? gfx::limits_scaled() : get_bool("gfx", "residency_pressure_pacing", false);
        log_message(
            LOG_INFO, "nvn.resid",
            "residency: restores paced by video memory use, no demotion for 30 s after a restore: %s ([gfx] "
            "residency_pressure_pacing%s)",
            *d.pacing ? "on" : "off", automatic ? ", auto" : "");
    }
    return *d.pacing;
}

uint64_t residency_test_budget_bytes() {
    Decisions& d = decisions();
    std::lock_guard lock(d.mutex);
    // Megabytes to bytes; zero or a negative setting means no test budget.
    if (!d.test_budget)
        d.test_budget = uint64_t(std::max<int64_t>(get_int("gfx", "residency_test_budget_mb", 0), 0)) << 20;
    return *d.test_budget;
}

bool residency_os_pressure_enabled() {
    // Fetched before the lock below, because that call takes the same mutex.
    const uint64_t test = residency_test_budget_bytes();
    Decisions& d = decisions();
    std::lock_guard lock(d.mutex);
    if (!d.os_pressure) {
        uint64_t budget = heap_figures().budget;
        if (test && test < budget) budget = test;
        // On by default only for a known budget of up to 8 GiB with scaled limits. A smaller test
        // budget stands in for the real one here, so it can change the default.
        const bool def = budget >= 1 && budget <= (8ull << 30) && gfx::limits_scaled();
        d.os_pressure = get_bool("gfx", "residency_os_pressure", def);
        log_message(LOG_INFO, "nvn.resid",
                    "residency: the OS figure %s ([gfx] residency_os_pressure; budget %.2f GiB)",
                    *d.os_pressure ? "counts too" : "is not used", double(budget) / double(1ull << 30));
    }
    return *d.os_pressure;
}

uint32_t residency_trim_idle_ms() {
    Decisions& d = decisions();
    std::lock_guard lock(d.mutex);
    if (!d.trim_ms) {
        const std::string text = lower_text("residency_trim_idle_s");
        const bool scaled = gfx::limits_scaled();
        // The automatic choice is 300 seconds with scaled limits, otherwise 0, which turns
        // trimming off.
        int64_t s =
            text.empty() || text == "auto" ? (scaled ? 300 : 0) : get_int("gfx", "residency_trim_idle_s", 0);
        // The one-day cap also keeps the milliseconds within 32 bits: 86,400,000 at most.
        s = std::clamp<int64_t>(s, 0, 86400);
        log_message(LOG_INFO, "nvn.resid",
                    "residency: textures unused for %u s are demoted below the pressure line too ([gfx] "
                    "residency_trim_idle_s%s%s)",
                    uint32_t(s), s == 0 ? ": off" : "", scaled ? "; limits scaled" : "");
        d.trim_ms = uint32_t(s * 1000);
    }
    return *d.trim_ms;
}

// The frame's stamp is preferred, so work done under one stamp shares one time; the running clock
// serves until a stamp exists. The value is 32 bits wide and wraps, so callers compare
// differences.
uint32_t now_ms() {
    if (const uint32_t fixed = fixed_clock.load(std::memory_order_relaxed)) return fixed;
    const uint32_t stamp = gfx::dynres_shared().frame_stamp_ms.load(std::memory_order_relaxed);
    return stamp ? stamp : gfx::elapsed_ms();
}

int32_t vram_live_percent() {
    const int64_t now = int64_t(gfx::elapsed_ms());
    int64_t next = live_next_ms.load();
    // Between readings, and for callers that lose the exchange, the last result is returned.
    if (now < next || !live_next_ms.compare_exchange_strong(next, now + 250)) return live_last.load();
    const VideoHeapFigures f = heap_figures();
    int32_t result = -1;
    if (f.known && f.budget) {
        // Space inside allocated blocks that no allocation uses can still be handed out, so it is
        // not counted as used. With usage 6 GiB, blocks 5, allocations 4 and budget 8, that is 5
        // of 8, or 62%.
        const uint64_t free_in_blocks =
            f.block_bytes > f.allocation_bytes ? f.block_bytes - f.allocation_bytes : 0;
        result = f.usage > free_in_blocks ? int32_t((f.usage - free_in_blocks) * 100 / f.budget) : 0;
    }
    budget_last.store(f.known ? f.budget : 0);
    live_last.store(result);
    return result;
}

uint64_t vram_budget_bytes() {
    // Refreshes the stored budget if a reading is due; the returned percentage is not needed.
    vram_live_percent();
    return budget_last.load();
}

int32_t residency_pressure(uint64_t* budget_out) {
    residency_settings();
    const uint64_t test = residency_test_budget_bytes();
    const bool use_os = residency_os_pressure_enabled();
    int32_t live = vram_live_percent();
    int32_t (*os_fn)() = os_source.load();
    int32_t os = use_os ? (os_fn ? os_fn() : gfx::vram_used_percent()) : -1;
    const uint64_t budget = vram_budget_bytes();
    if (budget_out) *budget_out = budget;
    // -1 tells callers that the pressure is unknown, which the demotion pass takes as a reason to
    // do nothing.
    if (live < 0 || budget == 0) return -1;
    if (test && test < budget) {
        // Rescales both percentages to the smaller test budget: 30% of 8 GiB against a test budget
        // of 4 GiB becomes 60%. Results above 100 are possible.
        const uint64_t scale = budget / 100, test_scale = std::max<uint64_t>(test / 100, 1);
        live = int32_t(uint64_t(live) * scale / test_scale);
        if (os >= 0) os = int32_t(uint64_t(os) * scale / test_scale);
        if (budget_out) *budget_out = test;
    }
    const ResidencySettings& s = residency_settings();
    // The OS figure counts only well above the normal line: 80 gives 85, 50 also gives 85, and 98
    // is capped at 100. An unused OS figure is -1 and falls below it.
    const int32_t os_line = std::min(100, std::max(s.percent + 5, 85));
    if (os < os_line) return live;
    Decisions& d = decisions();
    {
        std::lock_guard lock(d.mutex);
        // Logged once, and only when the live figure alone would not have reached the demotion
        // line.
        if (!d.os_logged && live < s.percent) {
            d.os_logged = true;
            log_message(LOG_INFO, "nvn.tex",
                        "residency: the OS counts %d%% of the video memory budget in use (live %d%%): "
                        "demoting ([gfx] "
                        "residency_os_pressure)",
                        os, live);
        }
    }
    return std::max(os, live);
}

int32_t residency_pressure_if_enabled() {
    // Disabled residency gives the same -1 as an unknown pressure.
    return nvn::residency_enabled_cached() ? residency_pressure() : -1;
}

void set_residency_clock(uint32_t ms) {
    // Passing 0 returns to the real clock.
    fixed_clock.store(ms);
}
void set_video_heap_source(VideoHeapSource source) {
    heap_source.store(source);
    // Drops the rest of the interval, so the next call reads from the new source.
    live_next_ms.store(0);
}
void set_os_used_percent_source(int32_t (*source)()) {
    os_source.store(source);
}

// Clears the decisions but leaves the fixed clock and replaced sources in place. References
// obtained from residency_settings must not be used across this call, since the object they point
// to is destroyed.
void reset_residency_settings_for_tests() {
    Decisions& d = decisions();
    std::lock_guard lock(d.mutex);
    settings_loaded.store(false);
    d.settings.reset();
    d.pacing.reset();
    d.os_pressure.reset();
    d.trim_ms.reset();
    d.test_budget.reset();
    d.os_logged = false;
    live_next_ms.store(0);
}

} // namespace zelk::nvn
