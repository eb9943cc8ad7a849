#pragma once
// Fault guards: a call that may fault on bad data (a texture's storage, say) runs under a guard;
// a memory fault or trap inside it that no handler of the fault chain resumes ends the call
// instead of the process. The guard is the chain's last stop, after every registered handler.
//
// The call is left without unwinding: objects it made are not destroyed (their memory is lost)
// and locks it held stay held, so guarded code must not hold locks others wait for.
#include "platform/faults.h"

#include <type_traits>

namespace zelk::platform {

struct GuardedFault {
    FaultKind kind = FaultKind::access_violation;
    AccessKind access = AccessKind::read;
    uint64_t address = 0;
};

// Runs fn(user) on the calling thread: true when it returned, false (with the fault in *fault)
// when it faulted. Guards nest: the innermost one takes a fault.
bool run_fault_guarded(void (*fn)(void*), void* user, GuardedFault* fault);

template <class F> bool run_fault_guarded(F&& f, GuardedFault* fault) {
    using Fn = std::remove_reference_t<F>;
    return run_fault_guarded([](void* p) { (*static_cast<Fn*>(p))(); }, &f, fault);
}

namespace fault_chain {
// Called by the chain's walk when no handler resumed: redirects a guarded thread out of its call.
bool take_guarded(FaultInfo& info);
} // namespace fault_chain

} // namespace zelk::platform
