#pragma once
// Process-wide counters of the system for the diagnostics.
#include <cstdint>

namespace zelk::platform {

// Page faults of the process since it started (minor and major); 0 when unreadable.
uint64_t process_page_faults();

// The process's memory in bytes. private_bytes is what it owns alone, shared pages counted by
// their share (anonymous plus shared-memory proportional sets plus proportional swap), so a
// memory file mapped twice counts once.
struct ProcessMemory {
    uint64_t private_bytes = 0;
    uint64_t working_set = 0, peak_working_set = 0;
    uint64_t commit_bytes = 0; // the commit charge (Windows' PagefileUsage; here the private bytes)
};
// False (and zeros) when the counters cannot be read.
bool read_process_memory(ProcessMemory& out);

// Open handles of the process (its file descriptors here); 0 when unreadable.
uint64_t process_handle_count();
// Kernel plus user processor time of the whole process, in milliseconds.
double process_cpu_ms();
// Window-system objects of the process (GDI, USER); 0 where the system has none.
uint64_t process_gdi_objects();
uint64_t process_user_objects();

} // namespace zelk::platform

namespace zelk::platform {

// Private (anonymous) bytes of the process, swapped-out ones included; false when unreadable.
bool process_private_bytes(uint64_t* bytes);
// Copies [address, address + size) of this process's own memory; true only when every byte
// was read. An unmapped or unreadable page fails the call instead of faulting.
bool read_own_memory(uint64_t address, void* out, uint64_t size);

} // namespace zelk::platform
