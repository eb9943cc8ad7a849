#include "platform/thread_slot.h"

#include <windows.h>

namespace zelk::platform {

namespace thread_slot_detail {
uint32_t g_index[kThreadSlotCount] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
static_assert(kThreadSlotCount == 8, "one initial index per slot above");
} // namespace thread_slot_detail

namespace {

using thread_slot_detail::g_index;
using thread_slot_detail::kDirect;

// Where TlsAlloc gave no index at all: the emulated thread_local (slow, but per thread).
thread_local void* t_spare[kThreadSlotCount];

uint32_t g_fallbacks = 0; // written once, before the indices are published

bool allocate() {
    uint32_t fallbacks = 0;
    DWORD taken[kThreadSlotCount];
    for (uint32_t s = 0; s < kThreadSlotCount; ++s) {
        taken[s] = TlsAlloc(); // the slot starts null on every thread, those running included
        if (taken[s] >= kDirect) ++fallbacks;
    }
    g_fallbacks = fallbacks;
    for (uint32_t s = 0; s < kThreadSlotCount; ++s)
        if (taken[s] != TLS_OUT_OF_INDEXES) __atomic_store_n(&g_index[s], taken[s], __ATOMIC_RELEASE);
    return true;
}

void ensure_allocated() {
    static const bool done = allocate();
    (void)done;
}

} // namespace

namespace thread_slot_detail {

// TlsGetValue clears the thread's last error even when it succeeds: kept for the caller.
void* slow_get(ThreadSlot slot) {
    ensure_allocated();
    uint32_t s = static_cast<uint32_t>(slot);
    uint32_t i = __atomic_load_n(&g_index[s], __ATOMIC_ACQUIRE);
    if (i < kDirect) return thread_slot(slot);
    if (i == TLS_OUT_OF_INDEXES) return t_spare[s];
    DWORD error = GetLastError();
    void* value = TlsGetValue(i);
    SetLastError(error);
    return value;
}

void slow_set(ThreadSlot slot, void* value) {
    ensure_allocated();
    uint32_t s = static_cast<uint32_t>(slot);
    uint32_t i = __atomic_load_n(&g_index[s], __ATOMIC_ACQUIRE);
    if (i < kDirect) return set_thread_slot(slot, value);
    if (i == TLS_OUT_OF_INDEXES) {
        t_spare[s] = value;
        return;
    }
    DWORD error = GetLastError();
    TlsSetValue(i, value);
    SetLastError(error);
}

} // namespace thread_slot_detail

uint32_t thread_slots_on_fallback() {
    ensure_allocated();
    return g_fallbacks;
}

void* thread_slot_from_system(ThreadSlot slot) {
    ensure_allocated();
    uint32_t s = static_cast<uint32_t>(slot);
    uint32_t i = __atomic_load_n(&g_index[s], __ATOMIC_ACQUIRE);
    if (i == TLS_OUT_OF_INDEXES) return t_spare[s];
    DWORD error = GetLastError();
    void* value = TlsGetValue(i);
    SetLastError(error);
    return value;
}

bool occupy_direct_thread_slot_indices() {
    // Indices are handed out lowest first: take them until one lies past the direct array,
    // then give that one back for the slots.
    for (;;) {
        DWORD i = TlsAlloc();
        if (i == TLS_OUT_OF_INDEXES) return true;
        if (i >= kDirect) {
            TlsFree(i);
            return true;
        }
    }
}

} // namespace zelk::platform
