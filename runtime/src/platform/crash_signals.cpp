// Crash handling the same on every system: the sink, what a fault nobody took was, and the
// stack walk's frames from the failing one on. The signals, exception filters and unwinders
// are in crash_signals_<system>.cpp.
#include "platform/crash_signals.h"

#include "platform/crash_signals_os.h"

#include <atomic>

namespace zelk::platform {
namespace {

std::atomic<CrashSink> g_sink{nullptr};

// A fault nobody took: an access violation, or a stack overflow when the data address lies
// within the 64 KiB below or above the stack pointer (a guard-page hit of push or call).
void on_unhandled_fault(FaultInfo& info) {
    CrashEvent event;
    event.native = info.native;
    event.address = fault_reg(info, kRegRip);
    if (info.kind == FaultKind::single_step || info.kind == FaultKind::breakpoint) {
        event.code = kCodeBreakpoint;
    } else {
        uint64_t sp = fault_reg(info, kRegRsp);
        uint64_t d = info.address > sp ? info.address - sp : sp - info.address;
        event.code = d <= 0x10000 ? kCodeStackOverflow : kCodeAccessViolation;
        event.has_access = true;
        event.access = info.access;
        event.fault_address = info.address;
    }
    crash_signals_os::deliver_to_sink(event);
}

} // namespace

void crash_signals_os::deliver_to_sink(const CrashEvent& event) {
    if (CrashSink sink = g_sink.load(std::memory_order_acquire)) sink(event);
}

size_t crash_signals_os::copy_frames(const uint64_t* frames, size_t n, size_t first, uint64_t from_address,
                                     uint64_t* out, size_t capacity) {
    if (from_address)
        for (size_t i = 0; i < n; ++i)
            if (frames[i] == from_address) {
                first = i;
                break;
            }
    size_t k = 0;
    for (size_t i = first; i < n && k < capacity; ++i)
        if (frames[i]) out[k++] = frames[i];
    return k;
}

bool install_crash_signals(CrashSink sink) {
    g_sink.store(sink, std::memory_order_release);
    bool ok = crash_signals_os::install_fatal_handlers();
    ok = install_fault_dispatcher() && ok;
    set_unhandled_fault_hook(on_unhandled_fault);
    return ok;
}

} // namespace zelk::platform
