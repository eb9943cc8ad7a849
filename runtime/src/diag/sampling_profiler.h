#pragma once
// The sampling profiler: a thread that stops each registered thread in turn at a fixed rate,
// counts identical host stacks and appends them every 3 s (and at the stop) to a folded-stack
// file, "label;thread;root;...;leaf[;[wait]] count" per line.
#include <cstdint>
#include <string>

namespace zelk {

// start_profiler (report_threads.h) reads [prof] and starts it when the rate is positive.
void stop_profiler();
bool profiler_running();
// Samples taken since the process started.
uint64_t profiler_samples();
// The test script's scene marks; empty or null selects the unlabelled samples.
void set_profile_label(const char* name);
// Appends the counted stacks to the file and empties the table (the sampler does it every 3 s).
void write_profile();

// The present count and the milliseconds since the last present; false before the first one.
bool last_present_age(uint64_t& presents, double& age_ms);
// A frame name made safe for the folded form: spaces, ";" and line feeds become "_".
std::string folded_frame_name(std::string name);

} // namespace zelk
