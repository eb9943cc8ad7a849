// The blocked guest threads of a deterministic run and the virtual clock's move to their
// earliest deadline.
#include "kernel/virtual_waits.h"

#include "core/log.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/process_svc.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace zelk::kernel {
namespace {

// One blocked guest thread. The entry stays until the VirtualWait that made it is destroyed, so a
// thread already woken still counts as blocked until it has got that far.
struct ListedWait {
    KThread* waiter;
    uint64_t deadline; // virtual ticks, kNoVirtualDeadline for a wait without limit
    uint64_t real_due; // performance-counter time
};

// Under the kernel lock.
std::vector<ListedWait>& listed_waits() {
    static auto* waits = new std::vector<ListedWait>(); // waits may outlive static destruction
    return *waits;
}

int64_t ticks_to_ns(uint64_t t) {
    const uint64_t f = guest_tick_frequency();
    // Whole seconds and the remainder are converted apart, because t * 1000000000 would overflow
    // 64 bits for a large t. At a frequency of 4, t = 10 gives 2 s plus 2 * 1000000000 / 4 ns, so
    // 2.5 s.
    return static_cast<int64_t>(t / f * 1000000000ull + t % f * 1000000000ull / f);
}

} // namespace

uint64_t virtual_ticks_at_ns(int64_t deadline_ns) {
    if (deadline_ns <= 0) return 0;
    const unsigned __int128 f = guest_tick_frequency();
    // Rounds up because ticks_to_ns rounds down: a tick too few would read as a time short of the
    // deadline. At a frequency of 4, 300000000 ns is 1.2 ticks and gives 2, which reads back as
    // 500000000 ns; 1 tick would read 250000000.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(deadline_ns) * f + 999999999u) /
                                 1000000000u);
}

uint64_t real_due_in(int64_t ns) {
    const uint64_t f = platform::perf_frequency();
    if (ns <= 0) return platform::perf_counter();
    return platform::perf_counter() +
           static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * f / 1000000000u);
}

VirtualWait::VirtualWait(KThread* waiter, uint64_t deadline_ticks, uint64_t real_due) {
    if (!deterministic_run() || !waiter || waiter != current_kthread()) return;
    waiter_ = waiter;
    listed_waits().push_back({waiter, deadline_ticks, real_due});
    advance_virtual_clock_when_all_blocked();
}

VirtualWait::~VirtualWait() {
    if (!waiter_) return;
    std::vector<ListedWait>& waits = listed_waits();
    auto it =
        std::find_if(waits.begin(), waits.end(), [&](const ListedWait& w) { return w.waiter == waiter_; });
    if (it != waits.end()) waits.erase(it);
}

VirtualSleep::VirtualSleep(uint64_t deadline_ticks, uint64_t real_due) {
    if (!deterministic_run() || !current_kthread()) return;
    lock_kernel();
    wait_.emplace(current_kthread(), deadline_ticks, real_due);
    unlock_kernel();
}

VirtualSleep::~VirtualSleep() {
    if (!wait_) return;
    lock_kernel();
    // Resetting runs ~VirtualWait, which edits the shared list, so it must happen here under the
    // lock; left to the member's own destruction it would run after the unlock.
    wait_.reset();
    unlock_kernel();
}

bool advance_virtual_clock_when_all_blocked() {
    std::vector<ListedWait>& waits = listed_waits();
    if (waits.empty() || waits.size() < live_guest_threads()) return false;
    const ListedWait* first = nullptr;
    for (const ListedWait& w : waits)
        if (!first || w.deadline < first->deadline) first = &w;
    // All waiting without limit: only a host signal can help.
    if (first->deadline == kNoVirtualDeadline) return false;
    // A host thread (the audio renderer, the display's vsync) may still signal it in time.
    if (platform::perf_counter() < first->real_due) return false;
    const uint64_t earliest = first->deadline;
    std::atomic<uint64_t>& clock = guest_virtual_clock();
    uint64_t before = clock.load();
    bool moved = false;
    // A failed exchange reloads now, so the loop ends without a move if the clock has meanwhile
    // reached the deadline: it is raised here, never set back. A due wait that is still listed
    // also stops it, as its deadline is no longer ahead of the clock.
    for (uint64_t now = before; now < earliest;) {
        if (clock.compare_exchange_weak(now, earliest)) {
            moved = true;
            break;
        }
    }
    if (moved && log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "kernel",
                    "deterministic run: every guest thread waits; the virtual clock moves from %llu to %llu "
                    "ticks, the earliest deadline",
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(earliest));
    const uint64_t now = clock.load();
    // Runs even when the clock did not move, so waits that were due already are woken too. Entries
    // stay listed, as each waiter's destructor removes its own.
    for (const ListedWait& w : waits)
        if (w.deadline <= now) wake_thread(w.waiter);
    return moved;
}

void recheck_virtual_waits() {
    if (!deterministic_run()) return;
    lock_kernel();
    advance_virtual_clock_when_all_blocked();
    unlock_kernel();
}

void wake_due_virtual_waits() {
    if (!deterministic_run()) return;
    lock_kernel();
    const uint64_t now = guest_virtual_clock().load();
    for (const ListedWait& w : listed_waits())
        if (w.deadline <= now) wake_thread(w.waiter);
    unlock_kernel();
}

int64_t wait_clock_ns() {
    if (deterministic_run()) return ticks_to_ns(guest_virtual_clock().load());
    return guest_clock_ns();
}

} // namespace zelk::kernel
