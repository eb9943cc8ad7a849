/*
 * Wraps the SDK's thread creation and naming functions: each hook reads the guest's arguments,
 * runs the SDK function and then records what it learned. During creation,
 * note_created_thread_handle passes the new kernel handle back through thread-local state, and the
 * hook files it under the ThreadType address. The naming hook uses that map to find the KThread,
 * so it can update only threads whose creation went through the first hook. The map has its own
 * mutex, while a thread's short name and spin flags are changed under the kernel lock.
 */
#include "kernel/thread_hooks.h"

#include "core/log.h"
#include "guest/guest_call_chain.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/occupancy_reports.h"
#include "kernel/sdk_core_queries.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelk::kernel {
namespace {

// The two overloads differ only in the last letter of the mangled name: "mi" ends with stack size
// and priority, "mii" has one more int, the ideal core.
constexpr const char* kCreateShort = "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi";
constexpr const char* kCreateIdeal = "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mii";
constexpr const char* kSetName = "_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc";
constexpr const char* kSetNamePointer = "_ZN2nn2os20SetThreadNamePointerEPNS0_10ThreadTypeEPKc";

SdkHookRecord g_create_short{kCreateShort, on_create_thread};
SdkHookRecord g_create_ideal{kCreateIdeal, on_create_thread};
SdkHookRecord g_set_name{kSetName, on_set_thread_name};
SdkHookRecord g_set_name_pointer{kSetNamePointer, on_set_thread_name};
// Numbers the log lines for each overload: index 0 is the short form, 1 the form with an ideal
// core. Calls made while logging is off are not counted.
std::atomic<uint32_t> g_create_calls[2];

std::mutex g_map_mutex;
// Maps a ThreadType's guest address to its kernel handle; hold g_map_mutex while using it. It is
// allocated and never destroyed, so guest threads still running during process exit can't meet a
// destroyed map.
std::unordered_map<uint64_t, uint32_t>& hook_map() {
    static auto* m = new std::unordered_map<uint64_t, uint32_t>();
    return *m;
}

thread_local uint64_t t_creating = 0;
thread_local uint32_t t_created = 0;
// Thread-local, so creations running at once on different threads don't mix up their handles. This
// relies on the kernel call being made on the same host thread as the hook.
thread_local bool t_in_hook = false;

// A context without an import name matches nothing, so the hooks then fall back to the short
// CreateThread and the plain SetThreadName.
bool called_as(const GuestContext* ctx, const char* symbol) {
    return ctx->import_name && std::strcmp(ctx->import_name, symbol) == 0;
}

// The guest's call chain as one line: its unwind rows' frames, each line break a "|".
std::string caller_chain_text(const GuestContext* ctx) {
    std::string text = guest_call_chain(*ctx, 10);
    for (char& c : text)
        if (c == '\n') c = '|';
    return text;
}

// The pointer refers to the KThread's own string, so use it at once: renaming the thread can
// invalidate it.
const char* caller_name() {
    KThread* t = current_kthread();
    return t ? t->name.c_str() : "?";
}

} // namespace

// Outside the hook the handle is ignored, so threads created by other routes leave no entry in the
// map.
void note_created_thread_handle(uint32_t handle) {
    if (t_in_hook) t_created = handle;
}

uint32_t thread_handle_for_thread_type(uint64_t thread_type) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    auto it = hook_map().find(thread_type);
    return it == hook_map().end() ? 0 : it->second;
}

void on_create_thread(GuestContext* ctx) {
    bool with_ideal = called_as(ctx, kCreateIdeal);
    bool logging = thread_log_enabled();
    std::string chain = logging ? caller_chain_text(ctx) : std::string();
    // The arguments are copied now because the SDK call reuses these registers; x0, for one, comes
    // back holding the result code.
    uint64_t type = ctx->x[0], entry = ctx->x[1], arg = ctx->x[2], stack_size = ctx->x[4];
    int32_t nn_prio = static_cast<int32_t>(ctx->x[5]);
    int32_t ideal = with_ideal ? static_cast<int32_t>(ctx->x[6]) : -100;
    t_creating = type;
    // Cleared before the call, so that a creation that fails leaves 0 here and not the handle of
    // an earlier one.
    t_created = 0;
    t_in_hook = true;
    call_sdk_function(with_ideal ? g_create_ideal : g_create_short, ctx);
    t_in_hook = false;
    uint32_t rc = static_cast<uint32_t>(ctx->x[0]);
    uint32_t handle = t_created;
    std::string name = "?";
    if (handle) {
        if (auto t = lookup_kthread(handle)) name = t->name;
        std::lock_guard<std::mutex> lock(g_map_mutex);
        // A ThreadType address used again for a new thread takes over the entry with the new
        // handle.
        hook_map()[type] = handle;
    }
    t_creating = 0;
    if (!logging) return;
    uint32_t n = g_create_calls[with_ideal ? 1 : 0].fetch_add(1) + 1;
    log_message(
        LOG_INFO, "threads",
        "CreateThread #%u by %s: ThreadType 0x%llx -> %s (handle 0x%x), entry %s, arg 0x%llx, stack %llu KB, "
        "nn prio %d, ideal core %d%s, rc 0x%x; caller %s",
        n, caller_name(), static_cast<unsigned long long>(type), name.c_str(), handle,
        describe_address(entry).c_str(), static_cast<unsigned long long>(arg),
        static_cast<unsigned long long>(stack_size / 1024), nn_prio, ideal, with_ideal ? "" : " (default)",
        rc, chain.c_str());
}

void on_set_thread_name(GuestContext* ctx) {
    bool pointer_form = called_as(ctx, kSetNamePointer);
    uint64_t type = ctx->x[0], text = ctx->x[1];
    std::string name = "(null)";
    if (text) {
        name.clear();
        // Each byte is checked before it is read, since a string can run up to the end of a mapped
        // range. Reading stops at the terminator, at an unmapped byte or after 64 characters.
        for (uint64_t i = 0; i < 64 && mem::guest_range_mapped(text + i, 1); ++i) {
            char c = *reinterpret_cast<const char*>(text + i);
            if (!c) break;
            name.push_back(c);
        }
        // Tells two empty results apart: an unreadable address is shown as "(null)", while a valid
        // empty string stays empty.
        if (name.empty() && !mem::guest_range_mapped(text, 1)) name = "(null)";
    }
    bool logging = thread_log_enabled();
    std::string chain = logging ? caller_chain_text(ctx) : std::string();
    call_sdk_function(pointer_form ? g_set_name_pointer : g_set_name, ctx);
    uint32_t handle = thread_handle_for_thread_type(type);
    std::shared_ptr<KThread> thread = handle ? lookup_kthread(handle) : nullptr;
    if (thread) {
        if (occupancy_sampler_running()) {
            // Only a thread that has not started takes the SDK's name as its kernel name; a
            // started one keeps the name it has.
            if (!thread->started) thread->name = name;
            occupancy_note_name(*thread);
        }
        const KernelSpinSettings& s = read_kernel_spin_settings();
        if (s.wait_stats >= 1 || !s.spin_threads.empty() || !s.lock_spin_threads.empty()) {
            lock_kernel();
            // Clearing the whole buffer and copying at most its size minus one keeps the last byte
            // zero, so a longer name is cut but still terminated.
            std::memset(thread->short_name, 0, sizeof thread->short_name);
            std::strncpy(thread->short_name, name.c_str(), sizeof thread->short_name - 1);
            thread->spins_before_sleeping = s.spin_ticks > 0 && name_matches_list(name, s.spin_threads);
            thread->polls_held_mutexes =
                s.lock_spin_ticks > 0 && name_matches_list(name, s.lock_spin_threads);
            // Copied under the lock so the log line can be written after it is released.
            bool spins = thread->spins_before_sleeping, polls = thread->polls_held_mutexes;
            unlock_kernel();
            // The SDK's priority is the kernel's minus 28, so kernel priority 44 is logged as 16.
            log_message(LOG_INFO, "threads", "%s is \"%s\": nn prio %d, ideal core %d, core mask 0x%llx%s%s",
                        thread->name.c_str(), name.c_str(), thread->priority.load() - 28,
                        thread->ideal_core.load(), static_cast<unsigned long long>(thread->core_mask.load()),
                        spins ? ", spins before sleeping" : "", polls ? ", polls held mutexes" : "");
        }
    }
    if (logging)
        log_message(LOG_INFO, "threads", "%s by %s: ThreadType 0x%llx = \"%s\"; caller %s",
                    (pointer_form ? kSetNamePointer : kSetName) + 9, caller_name(),
                    static_cast<unsigned long long>(type), name.c_str(), chain.c_str());
}

// Besides the two hooks above, this passes on the bodies for the core mask and core number hooks.
void provide_thread_hook_bodies() {
    set_thread_hook_body(ThreadHook::CreateThread, on_create_thread);
    set_thread_hook_body(ThreadHook::SetThreadName, on_set_thread_name);
    set_thread_hook_body(ThreadHook::SetThreadCoreMaskLog, thread_core_mask_hook);
    set_thread_hook_body(ThreadHook::AvailableCoreMaskLog, available_core_mask_hook);
    set_thread_hook_body(ThreadHook::CoreNumber, core_number_at);
}

} // namespace zelk::kernel
