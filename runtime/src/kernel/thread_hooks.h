#pragma once
// Host bodies of the nn::os thread hooks: CreateThread notes which ThreadType made which
// kernel thread, SetThreadName carries the SDK's names into the kernel (wait statistics,
// spin lists, occupancy roles). The scheduling policy installs them.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::kernel {

void on_create_thread(GuestContext* ctx);
void on_set_thread_name(GuestContext* ctx);
// Hands both bodies to the scheduling policy's hook installation.
void provide_thread_hook_bodies();
// The kernel handle the CreateThread hook recorded for a ThreadType, 0 when none.
uint32_t thread_handle_for_thread_type(uint64_t thread_type);
// Called by CreateThread while the hook runs on this thread.
void note_created_thread_handle(uint32_t handle);

} // namespace zelk::kernel
