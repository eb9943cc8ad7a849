#pragma once
// Address arbitration: the kernel side of the guest's user-mode mutexes, condition variables
// and address waits, whose state lives in 32-bit words of guest memory.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::kernel {

inline constexpr uint32_t kMutexWaitersBit = 0x40000000u;

// Kernel lock held: hands the mutex word to the best queued waiter, or frees it.
void release_mutex(uint64_t address);

void svc_arbitrate_lock(GuestContext* ctx);
void svc_arbitrate_unlock(GuestContext* ctx);
void svc_wait_process_wide_key_atomic(GuestContext* ctx);
void svc_signal_process_wide_key(GuestContext* ctx);
void svc_wait_for_address(GuestContext* ctx);
void svc_signal_to_address(GuestContext* ctx);

} // namespace zelk::kernel
