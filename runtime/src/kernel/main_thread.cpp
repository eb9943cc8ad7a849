// The executable's calling thread becomes the guest main thread: a guest stack from the
// kernel region, a KThread with its TLS, and the thread-local records of a started thread.
#include "kernel/main_thread.h"

#include "core/log.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/occupancy_reports.h"
#include "kernel/thread_placement.h"
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <cstring>

namespace zelk::kernel {

uint32_t become_main_thread(uint64_t stack_size, const char* name) {
    if (!name) name = "main";
    uint64_t stack = mem::alloc_kernel(stack_size, 0x10000);
    if (!stack) return 0;
    mem::set_region_state(stack, stack_size, 11, 3);
    uint32_t handle = create_guest_thread(0, 0, stack + stack_size, kDefaultPriority, -2, name);
    if (!handle) return 0;
    std::shared_ptr<KThread> thread = lookup_kthread(handle);
    if (!thread) return 0;
    thread->host_thread = platform::adopt_current_thread();
    thread->host_thread_id = platform::current_thread_id();
    lock_kernel();
    thread->started = 1;
    unlock_kernel();
    // Only the plain pointer: the handle table and the thread list keep the object.
    install_current_thread(thread.get(), nullptr);
    set_current_guest_ctx(&thread->context);
    set_current_thread_name(name);
    register_host_thread(name, &thread->context, thread->id);
    apply_thread_placement(*thread);
    occupancy_mark_main(*thread);
    const KernelSpinSettings& s = read_kernel_spin_settings();
    lock_kernel();
    std::strncpy(thread->short_name, "main", sizeof thread->short_name - 1);
    thread->spins_before_sleeping = s.spin_ticks > 0 && name_matches_list("main", s.spin_threads);
    thread->polls_held_mutexes = s.lock_spin_ticks > 0 && name_matches_list("main", s.lock_spin_threads);
    unlock_kernel();
    log_message(LOG_INFO, "thread", "host thread %lu is now the guest main thread (stack 0x%llx..0x%llx)",
                static_cast<unsigned long>(thread->host_thread_id), static_cast<unsigned long long>(stack),
                static_cast<unsigned long long>(stack + stack_size));
    return handle;
}

void detach_main_thread() {
    KThread* thread = current_kthread();
    if (!thread) return;
    unregister_host_thread();
    mark_thread_exited(*thread);
    clear_current_thread();
}

} // namespace zelk::kernel
