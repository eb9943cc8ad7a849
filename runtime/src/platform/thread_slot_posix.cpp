#include "platform/thread_slot.h"

namespace zelk::platform {

// Eight words of static TLS: little enough for a library loaded late with dlopen.
__thread void* g_thread_slots[kThreadSlotCount] __attribute__((tls_model("initial-exec")));

uint32_t thread_slots_on_fallback() {
    return 0;
}
void* thread_slot_from_system(ThreadSlot slot) {
    return g_thread_slots[static_cast<uint32_t>(slot)];
}
bool occupy_direct_thread_slot_indices() {
    return false;
}

} // namespace zelk::platform
