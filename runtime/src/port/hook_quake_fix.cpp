/*
 * Holds a per-frame cutscene effect to 30 Hz ticks when frames come faster. The callbacks and
 * counters are handed over under a mutex and each hook call works on its own copy, so the lock is
 * not held while a callback runs. The hook returns 0 when no scaling is needed, when a step is due
 * or when the lifted function is absent; otherwise it runs that function on the guest context and
 * returns 1. The function is looked up on the first call that needs it, and a miss is remembered
 * too.
 */
#include "port/hook_quake_fix.h"

#include "core/log.h"
#include "core/title_profile.h"
#include "guest/lifted_functions.h"

#include <mutex>

namespace zelk::port {
namespace {

enum Lookup : uint8_t { kNotLooked = 0, kFound = 1, kMissing = 2 };

std::mutex g_sources_mutex;
QuakeFixSources g_sources;
std::atomic<uint8_t> g_lookup{kNotLooked};
std::atomic<GuestFn> g_step{nullptr};

QuakeFixSources sources() {
    std::lock_guard<std::mutex> lock(g_sources_mutex);
    return g_sources;
}

} // namespace

void set_quake_fix_sources(const QuakeFixSources& s) {
    std::lock_guard<std::mutex> lock(g_sources_mutex);
    g_sources = s;
}

int32_t cutscene_quake_fix(GuestContext* ctx, uint64_t, void*) {
    QuakeFixSources s = sources();
    if (!s.frame_fix_scale || s.frame_fix_scale(kQuakeFixGroup) >= 0.999) return 0;
    if (s.step_due && s.step_due()) return 0;
    uint8_t state = g_lookup.load(std::memory_order_acquire);
    if (state == kNotLooked) {
        uint64_t base = s.main_base                 ? s.main_base
                        : title_profile().game_base ? title_profile().game_base
                                                    : kDefaultGameBase;
        GuestFn f = find_lifted_function(base + kQuakeStepOffset);
        // The pointer is stored before the state, so a thread that reads kFound also sees the
        // pointer. Several threads may look it up at once, but the exchange lets just one set the
        // state and log.
        g_step.store(f, std::memory_order_release);
        uint8_t expected = kNotLooked;
        if (g_lookup.compare_exchange_strong(expected, f ? kFound : kMissing, std::memory_order_acq_rel)) {
            if (f)
                log_message(LOG_INFO, "qorn",
                            "frame-rate fixes: the cutscene quake runs on 30 Hz ticks (f_11eb084 found)");
            else
                log_message(
                    LOG_WARN, "qorn",
                    "frame-rate fixes: no f_11eb084 in this build (main.sites midhook 0x71011eb084): the "
                    "cutscene quake runs every frame");
        }
        state = g_lookup.load(std::memory_order_acquire);
    }
    GuestFn step = g_step.load(std::memory_order_acquire);
    if (state != kFound || !step) return 0;
    step(ctx);
    if (s.counters) {
        s.counters[4].fetch_add(1, std::memory_order_relaxed);
        // Index 9 is used here, so the array must have at least ten entries.
        s.counters[9].fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

} // namespace zelk::port
