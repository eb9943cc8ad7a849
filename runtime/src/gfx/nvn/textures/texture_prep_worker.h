#pragma once
// The background preparation workers ("nvn-texprep"): they take the queued jobs of the
// preparation hand-off, prepare the texture's content off the render thread (untile, and the
// ASTC transcode through the texture cache) and leave the result for the render thread.
#include <cstdint>

namespace zelk::nvn {

struct TexprepSettings {
    bool on = true;
    uint64_t budget_bytes = 1024ull << 20;
    uint64_t min_bytes = 8ull << 10;
    int threads = 2;
    bool verify = false;                  // [nvn] tex_prep_verify
    uint64_t stage_bytes = 1024ull << 10; // results this large go to a staging buffer; 0: never
};
// [nvn] tex_prep, tex_prep_mb (below 17 becomes 16), tex_prep_min_kb and tex_prep_stage_kb
// (below 1 becomes 0) and tex_prep_threads (0: 8 above 26 hardware threads, a third from 6 to 26, else 2).
TexprepSettings read_texprep_settings(unsigned hardware_threads);
int texprep_worker_count(int64_t configured, unsigned hardware_threads);

// Starts the hand-off and the workers once per process (after a shutdown, again); false when
// background preparation is off.
bool texprep_init();
// Holds the workers before their next job, or lets them go on (tests watch a job wait).
void texprep_hold_workers(bool hold);
// Stops the workers and drops every job (process end, tests).
void texprep_shutdown();
// Bytes of prepared results the workers put into staging buffers so far.
uint64_t texprep_staged_bytes();

} // namespace zelk::nvn
