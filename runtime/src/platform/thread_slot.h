#pragma once
// A few per-thread pointer slots for the state the guest-call paths read on every call (the
// call cache, the current context and thread, the SVC counters, ...). A C++ thread_local is
// one load on Linux, but the Windows cross compiler emulates it with a function call per
// access; these slots are one load on both: an initial-exec TLS array here, the thread block's
// own TLS slot array (gs:0x1480, the first 64 TLS indices) on Windows. Every slot starts null
// on every thread and is seen by its own thread only.
#include <cstdint>

namespace zelk::platform {

enum class ThreadSlot : uint32_t {
    call_cache,    // the thread's indirect-call cache
    guest_context, // the thread's GuestContext
    kthread,       // the thread's KThread
    svc_counters,  // the thread's SVC counter array
    presenting,    // non-null on the presenting thread
    import_shard,  // the thread's import-call counter
    hook_shard,    // the thread's hook-call shard + 1 (0: not chosen yet)
    hle_name,      // the name of the HLE call running on the thread
    count
};
inline constexpr uint32_t kThreadSlotCount = static_cast<uint32_t>(ThreadSlot::count);

// thread_slot (slot) reads the calling thread's value, set_thread_slot (slot, value) writes it;
// both are inline below, one load or store on the common path.

// How many slots are served by the system's slower TLS calls because the system handed out
// no index below 64 for them (always 0 here). Allocates the slots when it has not happened yet.
uint32_t thread_slots_on_fallback();

// The slot read through the system's own TLS call rather than the direct load (the same
// array here): lets a test see that both name the same storage.
void* thread_slot_from_system(ThreadSlot slot);

// For tests, before the first slot access of the process: takes every TLS index below 64, so
// that the slots are allocated past the direct array. False where there is no such array.
bool occupy_direct_thread_slot_indices();

#if defined(_WIN32)

namespace thread_slot_detail {
// Each slot's TLS index; all ones until the slots are allocated (and for good when TlsAlloc
// gave none), which sends the accessors to the out-of-line path.
extern uint32_t g_index[kThreadSlotCount];
inline constexpr uint32_t kDirect = 64; // TLS indices the thread block holds inline
void* slow_get(ThreadSlot slot);
void slow_set(ThreadSlot slot, void* value);
} // namespace thread_slot_detail

inline void* thread_slot(ThreadSlot slot) {
    uint64_t i = __atomic_load_n(&thread_slot_detail::g_index[static_cast<uint32_t>(slot)], __ATOMIC_ACQUIRE);
    if (__builtin_expect(i < thread_slot_detail::kDirect, 1)) {
        void* value;
        __asm__ volatile("movq %%gs:0x1480(,%1,8), %0" : "=r"(value) : "r"(i));
        return value;
    }
    return thread_slot_detail::slow_get(slot);
}

inline void set_thread_slot(ThreadSlot slot, void* value) {
    uint64_t i = __atomic_load_n(&thread_slot_detail::g_index[static_cast<uint32_t>(slot)], __ATOMIC_ACQUIRE);
    if (__builtin_expect(i < thread_slot_detail::kDirect, 1)) {
        __asm__ volatile("movq %1, %%gs:0x1480(,%0,8)" : : "r"(i), "r"(value) : "memory");
        return;
    }
    thread_slot_detail::slow_set(slot, value);
}

#else

// __thread, not thread_local: an extern thread_local is reached through a wrapper call.
extern __thread void* g_thread_slots[kThreadSlotCount] __attribute__((tls_model("initial-exec")));

inline void* thread_slot(ThreadSlot slot) {
    return g_thread_slots[static_cast<uint32_t>(slot)];
}
inline void set_thread_slot(ThreadSlot slot, void* value) {
    g_thread_slots[static_cast<uint32_t>(slot)] = value;
}

#endif

} // namespace zelk::platform
