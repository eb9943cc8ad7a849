#pragma once
// What the crash handler needs of the system, all of it async-signal-safe unless said so: the
// fatal signals (SIGILL, SIGFPE, SIGABRT) and the fault chain's last stop, plain file writes
// by descriptor, a readable-memory probe, the page run that holds an address, the process's
// threads, the host stack walk, and the immediate process end.
#include <cstddef>
#include <cstdint>

#include "platform/faults.h"

namespace zelk::platform {

// One fatal event as the crash handler sees it; codes are the report's (Windows) numbers.
struct CrashEvent {
    uint32_t code = 0;
    uint64_t address = 0;    // the instruction that failed (0 when unknown)
    bool has_access = false; // an access violation with its data address
    AccessKind access = AccessKind::read;
    uint64_t fault_address = 0;
    const void* native = nullptr; // the signal's context record, or null outside a signal
};

inline constexpr uint32_t kCodeAccessViolation = 0xC0000005u;
inline constexpr uint32_t kCodeStackOverflow = 0xC00000FDu;
inline constexpr uint32_t kCodeIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kCodeIntegerDivide = 0xC0000094u;
inline constexpr uint32_t kCodeFailFast = 0xC0000409u;
inline constexpr uint32_t kCodeBreakpoint = 0x80000003u;

using CrashSink = void (*)(const CrashEvent& event);

// Not signal-safe; once per process. Installs SIGILL, SIGFPE and SIGABRT on the alternate stack
// and becomes the stop for faults that no handler of the fault chain takes. The sink runs in
// signal context; when it returns the signal takes its default course.
bool install_crash_signals(CrashSink sink);

// The general registers of an event's context (0 without one).
uint64_t crash_reg(const CrashEvent& event, FaultReg reg);

// File writes by descriptor; -1 when the file cannot be opened.
int crash_open_truncate(const char* path);
void crash_write(int fd, const char* data, size_t size);
void crash_close(int fd);
inline constexpr int kCrashStderr = 2;

// Copies size bytes at address into out when all of them are readable (a kernel copy, so an
// unmapped address fails instead of faulting). Needs crash_probe_open first (not signal-safe).
bool crash_probe_open();
bool crash_read_memory(uint64_t address, void* out, size_t size);

// The run of pages that holds address in the report's numbers: protect as PAGE_* values,
// state 0x1000 committed / 0x10000 free, type 0x20000 private, 0x40000 mapped, 0x1000000 image.
struct CrashPage {
    uint64_t base = 0, size = 0, allocation = 0;
    uint32_t state = 0, protect = 0, allocation_protect = 0, type = 0;
};
bool crash_query_page(uint64_t address, CrashPage* out);

// The code file mapped at address as the system sees it now (a library loaded after start-up
// too): its path (cut to size - 1) and the address of its first byte. False outside every
// mapped file. Signal-safe.
bool crash_module_at(uint64_t address, char* path, size_t size, uint64_t* base);

// Calls visit for each thread of the process with its id and system name.
void crash_each_thread(void (*visit)(uint64_t tid, const char* name, void* user), void* user);

// Return addresses of the interrupted code, innermost first, starting with the failing
// instruction (event.native) or with the caller of this function (no context).
size_t walk_host_stack(const CrashEvent& event, uint64_t* out, size_t capacity);
// The same walk through the caller's scratch buffer (the unwinder's raw frames, 160 entries are
// plenty), for walks that may run while the crash handler's own buffer is in use.
size_t walk_host_stack_with(const CrashEvent& event, uint64_t* scratch, size_t scratch_capacity,
                            uint64_t* out, size_t capacity);

// Ends the process now with the code, running nothing else.
[[noreturn]] void crash_exit(int code);
void crash_sleep_ms(uint32_t ms);

// The executable's full path (not signal-safe).
bool executable_path(char* out, size_t size);

} // namespace zelk::platform
