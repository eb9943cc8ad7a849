#pragma once
// The fault chain: one dispatcher for memory faults and traps, running on an alternate stack,
// that offers each fault to registered handlers in order: the handlers registered to run first
// (newest first), then those registered to run last (oldest first), as vectored exception
// handlers are ordered. A handler answers resume (the faulting instruction runs again with the
// possibly changed registers) or continue_search. What nobody takes goes to the disposition
// that was in place before the dispatcher was installed.
//
// Handlers run inside a signal handler: they must not allocate, and should not log.
#include <cstdint>

namespace zelk::platform {

enum class FaultKind : uint8_t {
    access_violation = 0, // a page fault on an inaccessible or protected page
    bus_error = 1,        // a fault on a mapping without backing
    single_step = 2,      // the trap flag fired
    breakpoint = 3,       // int3 or another trap
};

enum class AccessKind : uint8_t { read = 0, write = 1, execute = 2 };

enum class FaultAction : uint8_t { continue_search = 0, resume = 1 };

// Registers of the faulting thread, changed in place by handlers that resume.
enum FaultReg : int {
    kRegRax,
    kRegRbx,
    kRegRcx,
    kRegRdx,
    kRegRsi,
    kRegRdi,
    kRegRbp,
    kRegRsp,
    kRegR8,
    kRegR9,
    kRegR10,
    kRegR11,
    kRegR12,
    kRegR13,
    kRegR14,
    kRegR15,
    kRegRip,
    kRegFlags,
    kRegCount
};

inline constexpr uint64_t kNonCanonicalAddress = ~0ull;
inline constexpr uint64_t kTrapFlag = 0x100;

struct FaultInfo {
    FaultKind kind = FaultKind::access_violation;
    AccessKind access = AccessKind::read;
    // The faulting data address; a non-canonical address arrives as all ones.
    uint64_t address = 0;
    int signal = 0;
    int code = 0;
    void* native = nullptr; // the system's context record
};

uint64_t fault_reg(const FaultInfo& info, FaultReg reg);
void set_fault_reg(FaultInfo& info, FaultReg reg, uint64_t value);
// Sets or clears the trap flag for the instruction the thread resumes at.
void set_single_step(FaultInfo& info, bool on);

using FaultHandler = FaultAction (*)(FaultInfo& info, void* user);

// Installs the dispatcher once per process (and gives the calling thread its fault stack).
bool install_fault_dispatcher();
// Registers a handler; first puts it ahead of every handler registered so far. Returns an id
// above 0, or 0 when the chain is full.
int add_fault_handler(bool first, FaultHandler handler, void* user);
bool remove_fault_handler(int id);
// Gives the calling thread its own alternate signal stack (each thread that may overflow or
// fault deep in its stack calls it once; it is idempotent).
bool ensure_fault_stack();
// At the end of a host thread made by create_host_thread: its fault stack, turned off, serves
// the next thread (nothing where the system keeps no such stack of ours).
void release_fault_stack();

// The last stop of the chain: called with a fault that no handler took, before the disposition
// that was in place before the dispatcher (the crash handler sets it; null clears it).
using UnhandledFaultHook = void (*)(FaultInfo& info);
void set_unhandled_fault_hook(UnhandledFaultHook hook);

// Counters for reports and tests.
uint64_t faults_dispatched();
uint64_t faults_unhandled();

} // namespace zelk::platform
