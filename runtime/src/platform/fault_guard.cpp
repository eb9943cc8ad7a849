// The fault guard, the same on every system: the guard's state is the thread's; a fault the
// chain takes for it resumes the thread in a landing function (on the faulting thread's stack,
// below the faulting frame) that jumps back to where the guarded call started.
#include "platform/fault_guard.h"

#include <atomic>
#include <csetjmp>

namespace zelk::platform {
namespace {

// mingw's longjmp unwinds through the frames it leaves (RtlUnwind), and the frames of a faulted
// call have no unwind record to lead it there; the compiler's own jump only restores registers.
#ifdef _WIN32
using JumpBuf = void* [5];
#define QORN_GUARD_SETJMP(b) __builtin_setjmp(b)
#define QORN_GUARD_LONGJMP(b) __builtin_longjmp(b, 1)
#else
using JumpBuf = std::jmp_buf;
#define QORN_GUARD_SETJMP(b) setjmp(b)
#define QORN_GUARD_LONGJMP(b) std::longjmp(b, 1)
#endif

struct Guard {
    JumpBuf jump;
    GuardedFault fault;
    Guard* outer = nullptr;
};
thread_local Guard* t_guard = nullptr;
// Threads inside a guard: the walk reads no thread-local state while none is.
std::atomic<int> g_guarded{0};

[[noreturn]] void land() {
    QORN_GUARD_LONGJMP(t_guard->jump);
}

} // namespace

namespace fault_chain {

bool take_guarded(FaultInfo& info) {
    if (g_guarded.load(std::memory_order_acquire) == 0) return false;
    Guard* g = t_guard;
    if (!g) return false;
    g->fault = {info.kind, info.access, info.address};
    // As if the faulting instruction had called land(): 16-byte aligned below the red zone,
    // the faulting address as the return address, so an unwinder finds its way back.
    const uint64_t sp = ((fault_reg(info, kRegRsp) - 256) & ~uint64_t(15)) - 8;
    *reinterpret_cast<uint64_t*>(sp) = fault_reg(info, kRegRip);
    set_fault_reg(info, kRegRsp, sp);
    set_fault_reg(info, kRegRip, reinterpret_cast<uint64_t>(&land));
    set_single_step(info, false);
    return true;
}

} // namespace fault_chain

bool run_fault_guarded(void (*fn)(void*), void* user, GuardedFault* fault) {
    if (!install_fault_dispatcher()) {
        fn(user);
        return true;
    }
    ensure_fault_stack();
    Guard g;
    g.outer = t_guard;
    volatile bool returned = false;
    if (QORN_GUARD_SETJMP(g.jump) == 0) {
        t_guard = &g;
        g_guarded.fetch_add(1, std::memory_order_acq_rel);
        fn(user);
        returned = true;
    }
    g_guarded.fetch_sub(1, std::memory_order_acq_rel);
    t_guard = g.outer;
    if (!returned && fault) *fault = g.fault;
    return returned;
}

} // namespace zelk::platform
