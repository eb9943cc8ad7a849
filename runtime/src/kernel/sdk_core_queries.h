#pragma once
// The nn::os core queries answered around the SDK's own definitions: SetThreadCoreMask and
// GetThreadAvailableCoreMask logged with the calling thread, GetCurrentCoreNumber answered
// from [sched] core_number_at at one call site. provide_thread_hook_bodies hands them to the
// scheduler's thread hooks (see host_sched_policy.h).
#include <velorecomp/ctx>

namespace zelk {

void thread_core_mask_hook(GuestContext* ctx);
void available_core_mask_hook(GuestContext* ctx);
void core_number_at(GuestContext* ctx);

} // namespace zelk
