#pragma once
// Process, information and debug system calls, and the guest clock that every kernel
// timeout runs on.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk::kernel {

// Guest ticks at the guest tick frequency (19.2 MHz, 31.25 MHz for newer-model titles). In a
// deterministic harness run every read advances the virtual clock by one tick.
uint64_t guest_ticks();
// The virtual clock of deterministic runs (the harness drives it).
std::atomic<uint64_t>& guest_virtual_clock();
// The host thread that drives the virtual clock in deterministic runs (0: none).
void set_clock_driving_thread(uint64_t host_thread_id);

// The host sleep of SleepThread: short sleeps yield until the time has passed, longer ones
// use the high-resolution timer. Never returns early.
void sleep_precise(int64_t ns);
// One yield: a pause hint while the starvation guard boosts the caller, else the processor
// is given up.
void yield_thread();

// GetInfo's used-memory figure (types 7 and 22).
uint64_t used_memory_bytes();

// Called by ExitProcess with the process's exit code just before the process ends (the test
// harness writes its result); null for none.
using ExitProcessHook = void (*)(int code);
void set_exit_process_hook(ExitProcessHook hook);

void svc_exit_process(GuestContext* ctx);
void svc_sleep_thread(GuestContext* ctx);
void svc_get_system_tick(GuestContext* ctx);
void svc_get_process_id(GuestContext* ctx);
void svc_break(GuestContext* ctx);
void svc_output_debug_string(GuestContext* ctx);
void svc_return_from_exception(GuestContext* ctx);
void svc_get_info(GuestContext* ctx);
void svc_get_resource_limit_limit_value(GuestContext* ctx);
void svc_get_resource_limit_current_value(GuestContext* ctx);
void svc_get_system_info(GuestContext* ctx);
void svc_get_process_info(GuestContext* ctx);

} // namespace zelk::kernel
