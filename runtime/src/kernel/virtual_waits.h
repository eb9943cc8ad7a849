#pragma once
// Timed waits of a deterministic run. The guest clock then moves only when it is read, when a
// thread sleeps and when the harness steps a frame, so a timed wait made while every other
// guest thread waits too would never reach its deadline. Each blocked guest thread is listed
// here with its deadline on the virtual clock; once every live guest thread is blocked and a
// wait's real time is up as well (a host thread had the time to signal it), the clock moves to
// the earliest deadline and the waits due then are woken. The clock only takes deadline values,
// so two equal runs see the same ticks.
#include <cstdint>
#include <optional>

namespace zelk::kernel {

class KThread;

inline constexpr uint64_t kNoVirtualDeadline = ~0ull;

// The first virtual tick at which the guest clock reads at least `deadline_ns`.
uint64_t virtual_ticks_at_ns(int64_t deadline_ns);
// The performance-counter time `ns` from now.
uint64_t real_due_in(int64_t ns);

// Lists the calling thread's wait while it lives: only in deterministic runs and only for guest
// threads (`active` says whether it was listed). `real_due` is the performance-counter time at
// which the wait's real time is up (0 for a wait without limit). Listing may complete the set of
// blocked threads, so it tries the clock's move. Kernel lock held on construction and
// destruction.
class VirtualWait {
  public:
    VirtualWait(KThread* waiter, uint64_t deadline_ticks, uint64_t real_due);
    ~VirtualWait();
    VirtualWait(const VirtualWait&) = delete;
    VirtualWait& operator=(const VirtualWait&) = delete;
    bool active() const { return waiter_ != nullptr; }

  private:
    KThread* waiter_ = nullptr;
};

// A sleep of a guest thread that does not drive the clock, listed the same way while it lives;
// takes the kernel lock itself.
class VirtualSleep {
  public:
    VirtualSleep(uint64_t deadline_ticks, uint64_t real_due);
    ~VirtualSleep();
    VirtualSleep(const VirtualSleep&) = delete;
    VirtualSleep& operator=(const VirtualSleep&) = delete;

  private:
    std::optional<VirtualWait> wait_;
};

// Kernel lock held: when every live guest thread is in a listed wait and the real time of the
// wait with the earliest deadline is up, raises the virtual clock to that deadline (if it is
// below it) and wakes the waits due by then. True when the clock moved.
bool advance_virtual_clock_when_all_blocked();
// Kernel lock not held: the same after a guest thread ended (the others may all wait now).
void recheck_virtual_waits();
// Kernel lock not held: the clock's driver moved it (a frame step, a sleep of the frame
// thread); the waits due by now end.
void wake_due_virtual_waits();

// The guest clock for a wait's own deadline checks: in deterministic runs these look at the
// virtual clock without moving it (each read of the guest's would add a tick, and how often a
// wait looks depends on the host's timing), else guest_clock_ns.
int64_t wait_clock_ns();

} // namespace zelk::kernel
