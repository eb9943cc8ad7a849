#pragma once
// Where and how urgently host threads run: affinity masks (processors 0..63), priorities in
// the Windows scale (-2 lowest .. 2 highest, 15 time critical) mapped onto nice values, the
// calling thread's processor, and the process's thread list. Thread ids are system-wide ids
// (platform::current_thread_id). There is no ideal processor on this system.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::platform {

// The process's affinity (the main thread's mask); 0 when it cannot be read.
uint64_t process_affinity_mask();
// How many processors the process may run on (its affinity, which `taskset` or a CPU limit
// narrows, any number of processors); the system's count when the affinity cannot be read.
// At least 1.
int usable_processor_count();
// Gives the mask to every thread of the process, walking the thread list until no thread
// is left without it (threads may start meanwhile). 0 or the first error number.
int set_process_affinity_mask(uint64_t mask);
int set_thread_affinity(uint64_t tid, uint64_t mask);
// 0 when it cannot be read.
uint64_t thread_affinity(uint64_t tid);

// Nice value for a Windows thread priority (table in the .cpp).
int nice_for_priority(int windows_priority);
// 0 or the error number (EACCES/EPERM when the system refuses to raise it).
int set_thread_priority(uint64_t tid, int windows_priority);
// Puts the thread in the idle scheduling class (SCHED_IDLE); 0 or the error number.
int set_thread_idle(uint64_t tid);
// The Windows priority whose nice value is nearest the thread's; 0 when unreadable.
int thread_priority(uint64_t tid);

// The processor the calling thread runs on now, -1 when unknown.
int current_processor();
// The ids of the process's threads.
std::vector<uint64_t> process_thread_ids();
// The name the system shows for a thread of this process (its comm), empty when gone.
std::string os_thread_name(uint64_t tid);
// Gives another thread of this process the name the system shows (cut to 15 bytes); false when
// the thread is gone or the system refuses. For threads a library starts without a hook.
bool set_os_thread_name_of(uint64_t tid, const char* name);
void cpu_relax();

} // namespace zelk::platform
