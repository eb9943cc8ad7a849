#pragma once
// The occupancy report ([kernel] occupancy = period in seconds): while the guest main thread
// is blocked in the kernel, how busy the worker pools are, who wakes main and how long its
// waits last. The kernel's waits and wakes feed it through the hooks below; a 250 us sampler
// thread reads the counters and logs five "kernel" lines per period.
//
// Hooks for the kernel (all cheap when the sampler is off: class 0 returns at once):
//   occupancy_mark_main (main thread conversion), occupancy_note_name (after naming),
//   occupancy_block_begin / occupancy_block_end (around a blocking wait, kernel lock held),
//   note_main_waker (a wake path waking a class-1 thread, kernel lock held),
//   lock_kernel_counted (the contended path of the kernel lock while the sampler runs).
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::kernel {

class KThread;

enum OccupancyClass : int32_t { kOccNone = 0, kOccMain = 1, kOccBasic = 2, kOccGfx = 3, kOccMoCull = 4 };

int32_t occupancy_class_for_name(const std::string& name);
const char* occupancy_class_name(int32_t cls);

bool occupancy_enabled();
int64_t occupancy_period_seconds();
bool occupancy_sampler_running();
void start_occupancy_sampler();

void occupancy_mark_main(KThread& thread);
void occupancy_note_name(KThread& thread);
// kind: 0 address, 1 mutex, 2 condition variable.
void occupancy_block_begin(KThread& thread, int kind);
void occupancy_block_end(KThread& thread);
// waker: the waking thread's guest thread (null for host threads); woken: the main thread.
void note_main_waker(const KThread* waker);
void lock_kernel_counted(void (*acquire)());

// Bucket of a main wait of us microseconds: <10, <50, <200, <1000, else 4.
int main_wait_bucket(uint64_t us);

// The sampler's per-state histograms, separated from the thread so a report can be checked.
struct OccupancyState {
    uint64_t samples = 0;
    uint64_t hist[3][9] = {}; // classes 2..4, 0..8 running threads
};
struct OccupancySamples {
    OccupancyState state[4]; // 0 address, 1 mutex, 2 cv, 3 main runs
    void add(int32_t main_kind, const int64_t thread_count[3], const int64_t blocked_count[3]);
};
std::string occupancy_line(int64_t period, const OccupancySamples& s, const int64_t thread_count[3]);

// Writes lines 2..5 from the hook counters (and clears them); line 1 comes from the samples.
void write_occupancy_report(int64_t period, const OccupancySamples& samples);

// For tests: starts the counters without the sampler thread.
void occupancy_enable_for_test();

} // namespace zelk::kernel
