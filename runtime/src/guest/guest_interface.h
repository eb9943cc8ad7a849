#pragma once
// The exported guest interface's internal side: what the rest of the runtime calls or sets
// around guest_svc, call_indirect, host_import and the trap paths.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk {

// The calling thread's guest context (the guest-thread code points it at its KThread's one).
GuestContext* current_guest_ctx();
void set_current_guest_ctx(GuestContext* ctx);

// Body of guest_trap: logs, flushes the log, hands the exception to the crash path, exits 2.
[[noreturn]] void raise_guest_trap(const char* reason, uint64_t value);
// Flushes the log, hands code to the crash path, exits with exit_code (the caller has logged).
[[noreturn]] void raise_guest_exception(uint32_t code, int exit_code);

// The crash path a fatal guest exception goes to before the process ends (the diagnostics
// install one; null until then). It receives the exception code (0xE0000001 trap,
// 0xE0000002 untranslated instruction, 0xE0000003 fatal svcBreak or ReturnFromException);
// if it returns, the process exits with 2 or 3.
using GuestExceptionSink = void (*)(uint32_t code);
void set_guest_exception_sink(GuestExceptionSink sink);
uint32_t last_guest_exception();

inline constexpr uint32_t kGuestTrapException = 0xE0000001u;
inline constexpr uint32_t kGuestUnimplException = 0xE0000002u;
inline constexpr uint32_t kGuestBreakException = 0xE0000003u;

// Performance-counter sums kept by guest_svc for the presenting thread.
extern std::atomic<int64_t> svc_host_ticks;
extern std::atomic<int64_t> ipc_host_ticks;
extern std::atomic<int64_t> wait_host_ticks;

// The guest clock the counter registers read: the kernel's (virtual in a deterministic run), set
// when the SVC table is registered; until then the host's monotonic clock.
using GuestTickSource = uint64_t (*)();
void set_guest_tick_source(GuestTickSource source);

// Hooks of the play layer and the test harness into every SVC.
using SvcEntryHook = void (*)();
void set_svc_entry_hook(SvcEntryHook hook);
using HarnessTick = void (*)(GuestContext*);
void set_harness_svc_step(uint32_t every_n, HarnessTick tick);
void set_presenting_thread(bool on);

// Sum of the 32 import-call shards (the gauge core.import_calls).
uint64_t import_calls_total();

// Runs a thunk record's host function (or logging stub) for the context.
struct HleRecord;
void run_hle(GuestContext* ctx, HleRecord* record);

// The current value of the thread's NVN command-memory callback state (saved by nx_catch_call).
uint32_t& nvn_callback_state();

} // namespace zelk
