#pragma once
// The starvation guard: boosts guest threads that are ready but do not run.
namespace zelk::kernel {

void start_starvation_guard();
void stop_starvation_guard();

} // namespace zelk::kernel
