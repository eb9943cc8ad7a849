#pragma once
// Host scheduling policy: where on the host guest threads run and how urgently. The
// console-core model (console_core_model.h) maps console cores onto host processors;
// placement gives each guest thread its affinity and priority from it; the CPU limit, the
// priority class, the busy-mutex replacement and the render thread's placement live here too.
// Everything is configured in [sched] and logged under "sched".
#include "kernel/console_core_model.h"

#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::kernel {

class KThread;

// --- Start-up ---
// Before any other thread is made; also reaches every thread that exists by then.
void apply_cpu_limit();
void log_spin_yield();
// Thread hooks, render placement and the busy-mutex replacement, in that order.
void install_sched_hooks();

// --- Priorities ---
// Guest priority 0..63 -> Windows priority (-2 lowest .. 2 highest, 15 time critical).
int host_thread_priority(int32_t guest_priority, bool model_on);
int host_thread_priority(int32_t guest_priority); // with the process's model
const char* priority_name(int windows_priority);

// --- Placement ---
struct PlacementTarget {
    uint64_t host_tid = 0; // 0: no host thread, nothing is done
    int32_t priority = 44;
    uint64_t core_mask = 1;
    int32_t ideal_core = 0;
    // What the thread has now, where known: a call that would set the same is left out.
    uint64_t current_affinity = 0;        // 0: unknown
    int32_t current_priority = INT32_MIN; // the Windows scale; INT32_MIN: unknown
};
struct Placement {
    bool set_affinity = false; // model off: affinity left alone
    uint64_t affinity = 0;
    int32_t ideal_processor = -1; // recorded only (no ideal processors here)
    int windows_priority = 0;
};
Placement plan_thread_placement(const ConsoleCoreModel& model, const PlacementTarget& target);
// Applies the plan to the host thread; stores the affinity the thread has then into
// *host_affinity and its priority into *host_priority (each when given and known).
Placement apply_thread_placement(const PlacementTarget& target, std::atomic<uint64_t>* host_affinity,
                                 std::atomic<int32_t>* host_priority = nullptr);
// The kernel's apply_thread_placement (KThread&) forwards here.
void place_kthread(KThread& thread);
// Creator's placement lock held: a thread it starts begins with its affinity and priority.
void inherit_placement(KThread& thread, const KThread& creator);
// The thread has ended: its placement reaches no host thread from now on (another thread may
// get its id).
void end_thread_placement(KThread& thread);
// Runs f under the thread's placement while the thread still has the host thread tid; false
// (f not run) once it has ended.
bool while_placed(KThread& thread, uint64_t tid, const std::function<void()>& f);
// The ideal processor placement recorded for a host thread, -1 when none.
int recorded_ideal_processor(uint64_t host_tid);

// The console core number GetCurrentProcessorNumber answers for the calling thread.
int current_processor_number();
int processor_number_for(const ConsoleCoreModel& model, bool has_thread, int32_t ideal_core,
                         uint64_t core_mask, int host_processor);

// --- CPU limit ---
struct CpuLimitPlan {
    bool apply = false;
    uint64_t mask = 0;
    size_t kept = 0, cores = 0;
    int low_class = 0, high_class = 0;
    bool slowest_first = false;
};
// The plan for [sched] cpu_limit over these cores (already in group 0) and process mask P;
// logs the warnings for unknown texts and an empty list.
CpuLimitPlan plan_cpu_limit(int64_t limit, const std::string& order, bool smt,
                            const std::vector<platform::HostCore>& cores, uint64_t process_mask);
// Plans and applies through set_mask (0 or an error number); logs the outcome.
void apply_cpu_limit_with(int64_t limit, const std::string& order, bool smt,
                          const platform::HostCoreList& cores, uint64_t process_mask,
                          const std::function<int(uint64_t)>& set_mask);
bool cpu_limit_active();
int hardware_threads();
// The physical cores a CPU limit kept (0 while no limit is active).
int cpu_limit_cores();
platform::HostCoreList list_processor_cores();

// --- Process-wide knobs ---
void apply_priority_class(bool play_has_window);
void apply_high_qos();
// [sched] high_qos, read once.
bool high_qos_enabled();

// --- SDK hooks ---
// Host bodies the thread hooks install; their owners hand them over before
// install_sched_hooks (the kernel: creation and naming; the SDK replacements: the core
// queries). A missing body leaves the symbol to the guest.
enum class ThreadHook { CreateThread, SetThreadName, SetThreadCoreMaskLog, AvailableCoreMaskLog, CoreNumber };
void set_thread_hook_body(ThreadHook which, GuestFn body);
void install_thread_hooks();
// [sched] core_number_at: the guest return address and the answer; false when not set.
bool core_number_answer(uint64_t* address, int* answer);
bool thread_log_enabled();

// nn::os::LockBusyMutex as host code. The wait step i: 0 pause, 1 yield, 2 sleep 1 ms.
int busy_wait_step_kind(uint64_t i);
void lock_busy_mutex(GuestContext* ctx);

// --- Render thread ---
void start_render_placement();
// The affinity and ideal processor render_place asks for; false when nothing applies.
bool render_place_mask(const std::string& text, const ConsoleCoreModel& model,
                       const std::vector<platform::HostCore>& cores, uint64_t* affinity, int* ideal);

} // namespace zelk::kernel
