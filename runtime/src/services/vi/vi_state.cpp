// The vi state, its layer slots and the display vsync thread.
#include "services/vi/vi_state.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "kernel/handle_table.h"
#include "platform/clock.h"
#include "platform/thread_info.h"
#include "platform/threads.h"
#include "services/am/applet_state.h"

#include <chrono>

namespace zelk::services::vi {

namespace {

// Nanoseconds between two log reports: 60 s, or about 3600 ticks.
constexpr uint64_t kReportPeriod = 60000000000ull;

// Ticks the vsync event until vsync_stop is set, in one of two ways fixed by the first read of
// vsync_deadlines. Both signal under the vi lock after testing the flag, so no tick follows once
// the destructor has set it.
void vsync_thread(ViState* vi) {
    platform::set_current_thread_name("vi-vsync");
    static const bool deadlines = get_bool("vi", "vsync_deadlines", true);
    if (!deadlines) {
        std::unique_lock<std::mutex> lock(vi->mutex);
        while (!vi->vsync_stop) {
            // The wait gives up the lock, and the predicate turns a spurious wake back into
            // waiting. Each period starts where the last one ended, so delays add up on this path.
            vi->vsync_cv.wait_for(lock, std::chrono::microseconds(16667), [vi] { return vi->vsync_stop; });
            if (!vi->vsync_stop) kernel::signal_event_state(vi->vsync_event);
        }
        return;
    }
    VsyncSchedule s(now_ns());
    for (;;) {
        // Sleeps without the lock, so that other users of the vi state aren't held up. Nothing
        // cuts this sleep short: a stop is noticed at the next deadline.
        sleep_until_deadline(s.deadline());
        const uint64_t t = now_ns();
        {
            std::lock_guard<std::mutex> lock(vi->mutex);
            if (vi->vsync_stop) break;
            kernel::signal_event_state(vi->vsync_event);
        }
        if (s.woke(t)) {
            const double secs = static_cast<double>(t - s.report_start) / 1e9;
            log_message(LOG_INFO, "vi",
                        "display vsync: %llu ticks in %.1f s (%.2f Hz); %llu more than 2 ms late, %llu "
                        "skipped after a "
                        "stall, since the start ([vi] vsync_deadlines)",
                        static_cast<unsigned long long>(s.ticks), secs,
                        secs > 0 ? static_cast<double>(s.ticks) / secs : 0.0,
                        static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(s.skipped));
            s.reported(t);
        }
    }
}

} // namespace

// now_ns deadline to the performance counter, which is the same nanosecond clock here.
void sleep_until_deadline(uint64_t deadline) {
    const uint64_t now = now_ns();
    if (now >= deadline) return;
    const uint64_t f = platform::perf_frequency();
    // Rounds up so that the sleep doesn't end before the deadline: 150 ns at 10 MHz is 1.5 ticks,
    // and 1.5 + 0.999 truncates to 2.
    const uint64_t ticks = f == 1000000000ull
                               ? deadline - now
                               : static_cast<uint64_t>(static_cast<double>(deadline - now) * f / 1e9 + 0.999);
    platform::sleep_until_perf_counter(platform::perf_counter() + ticks);
}

bool VsyncSchedule::woke(uint64_t t) {
    const uint64_t d = deadline();
    const uint64_t lateness = t > d ? t - d : 0;
    if (lateness >= kVsyncLate) ++late;
    // A wake 40 ms late gives n = 2, so k moves by 3 in all and the next deadline lies 50 ms after
    // the missed one, 10 ms ahead of t. The grid stays anchored at base and no burst of catch-up
    // ticks follows.
    if (lateness > kVsyncPeriod - 1) {
        const uint64_t n = lateness / kVsyncPeriod;
        k += n;
        skipped += n;
    }
    ++ticks;
    ++k;
    return t >= report_start + kReportPeriod;
}

ViState::~ViState() {
    {
        // Set under the lock so that the waiting loop can't miss it between testing the flag and
        // going to sleep. The lock must be released before join, because the thread takes it for
        // its last check.
        std::lock_guard<std::mutex> lock(mutex);
        vsync_stop = true;
    }
    vsync_cv.notify_all();
    if (vsync_thread.joinable()) vsync_thread.join();
}

ViState& ensure_vsync_state() {
    static ViState state;
    static std::once_flag once;
    std::call_once(once, [] {
        state.vsync_event = kernel::make_event_state(false);
        for (LayerSlot& s : state.slots)
            s.event = kernel::make_event_state(false);
    });
    return state;
}

void display_size(int32_t* width, int32_t* height) {
    const bool docked = operation_mode() == 1;
    *width = docked ? 1920 : 1280;
    *height = docked ? 1080 : 720;
}

int32_t open_layer_slot(ViState& vi, uint64_t layer_id) {
    // An open layer keeps its slot, so opening it again gives the same binder id. Every slot is
    // searched before a free one is taken, or one layer could hold two.
    for (int i = 0; i < kLayerSlots; ++i)
        if (vi.slots[i].open && vi.slots[i].layer_id == layer_id) return i + 1;
    for (int i = 0; i < kLayerSlots; ++i) {
        LayerSlot& s = vi.slots[i];
        if (s.open) continue;
        display_size(&s.width, &s.height);
        s.open = true;
        s.layer_id = layer_id;
        s.connected.store(false, std::memory_order_release);
        s.buffer_count = 2;
        s.event = kernel::make_event_state(false);
        return i + 1;
    }
    return 0;
}

void close_layer_slot(ViState& vi, uint64_t layer_id) {
    for (LayerSlot& s : vi.slots) {
        if (!s.open || s.layer_id != layer_id) continue;
        // layer_id keeps its old value, so a search must test open first.
        s.open = false;
        s.connected.store(false, std::memory_order_release);
        s.event = kernel::make_event_state(false);
        return;
    }
    log_message(LOG_WARN, "vi", "closing layer %llx, which isn't open",
                static_cast<unsigned long long>(layer_id));
}

uint32_t start_vsync_thread() {
    ViState& vi = ensure_vsync_state();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.vsync_started) {
        vi.vsync_started = true;
        vi.vsync_stop = false;
        vi.vsync_thread = std::thread(vsync_thread, &vi);
        log_message(LOG_INFO, "vi", "display vsync: 60 Hz event started");
    }
    return kernel::new_event_handle(vi.vsync_event);
}

} // namespace zelk::services::vi
