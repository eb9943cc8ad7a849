#pragma once
// Host threads: creation with a stack reservation, apart from the start (a thread exists as a
// handle before it runs), thread ids, affinity, priorities on the host's scale, the processor
// number and the high-resolution sleep.
#include <cstdint>

namespace zelk::platform {

struct HostThread; // opaque; owned by whoever created or adopted it

using HostThreadProc = void (*)(void* arg);

// Makes a thread with a stack of stack_bytes that does not run until start_host_thread. Returns
// null on failure and stores the system error in *error.
HostThread* create_host_thread(uint64_t stack_bytes, HostThreadProc proc, void* arg, int* error);
// The thread runs proc(arg), at once: nothing waits for it or for its creator. False (the
// system error in *error) when it cannot run; the handle must still be released.
bool start_host_thread(HostThread* thread, int* error);
// A handle on the calling thread (for a thread that was not made by create_host_thread).
HostThread* adopt_current_thread();
// Drops the handle; the thread itself runs on (threads are never joined).
void release_host_thread(HostThread* thread);
// Whether a thread made by create_host_thread starts with its creator's affinity and priority
// (where not, it starts with the process's defaults).
bool new_threads_inherit_placement();

// Ends the calling thread at once (for threads that have no procedure of ours to return to).
[[noreturn]] void exit_current_thread();

// The system thread id (gettid here) of the thread; 0 until it has started, where the system
// makes the id only when the thread runs (here).
uint64_t host_thread_id(const HostThread* thread);

// Affinity over host processors, bit n = processor n. False when the system refuses, or the
// thread has no id yet.
bool set_thread_affinity(HostThread* thread, uint64_t mask);
uint64_t thread_affinity(const HostThread* thread);
// The calling thread's affinity (0 when unknown).
uint64_t current_thread_affinity();
// Timer slack of the calling thread in nanoseconds: how late the system may end its timed
// sleeps to batch wake-ups. False when refused.
bool set_current_thread_timer_slack(uint64_t ns);

// Priority levels as the runtime thinks of them: -2 lowest .. 0 normal .. +2 highest (3 for
// time-critical). Mapped onto nice values; raising above normal needs the right to do so and
// is refused otherwise (false).
bool set_thread_priority_level(HostThread* thread, int level);
// The nice value the level maps onto.
int nice_for_priority_level(int level);

// CPU time (user plus system) the thread has used, in nanoseconds; 0 when unknown.
uint64_t thread_cpu_time_ns(const HostThread* thread);
uint64_t current_thread_cpu_time_ns();
// A handle on the calling thread's CPU clock that other threads may read while it lives; false
// when the system gives none. Handles are never closed (one is opened per process).
bool open_current_thread_cpu_clock(uint64_t* clock);
// That clock's reading in ns; 0 when it cannot be read (the thread ended).
uint64_t read_thread_cpu_clock_ns(uint64_t clock);

// The host processor the calling thread runs on now, -1 when unknown.
int current_processor();
// Gives up the processor once.
void yield_processor();
// Sleeps at least ns nanoseconds on the monotonic clock with the system's high-resolution
// timer (an absolute deadline, so interruptions do not shorten or lengthen it).
void sleep_high_resolution(uint64_t ns);
// Sleeps until perf_counter() reaches deadline (an absolute time on the same clock).
void sleep_until_perf_counter(uint64_t deadline);

} // namespace zelk::platform
