#pragma once
// The diagnostics' watchers and samplers that the start-up starts from their settings.
namespace zelk {

void start_memory_watch();
void start_watchdog();
void start_fault_watch();
void start_hitch_log();
void start_soak_sampler();
void start_profiler();
void start_frame_trace();
void arm_trace_sites();

} // namespace zelk
