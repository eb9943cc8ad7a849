#pragma once
// Host scheduling policy: the CPU limit, spin-yield choice and the scheduling hooks.
namespace zelk::kernel {

// Before any other thread is made.
void apply_cpu_limit();
void log_spin_yield();
// Thread hooks, render placement and the busy-mutex replacement.
void install_sched_hooks();

} // namespace zelk::kernel
