#pragma once
// How busy the game keeps the machine: the process's CPU share and memory, the busiest
// runtime threads, and the copy of the host-thread registry that the samplers and the
// crash and freeze reports walk.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

struct LoadSample {
    uint8_t valid = 0;       // a previous sample existed, so the rates mean something
    double cpu_percent = 0;  // of all logical processors
    double threads_busy = 0; // the same as a number of fully busy threads
    double all_programs_percent = 0;
    uint64_t working_set = 0;
    uint64_t committed = 0;
    uint64_t free_memory = 0;
    uint32_t handles = 0;
};

struct ThreadLoad {
    std::string name; // "(unnamed)" when the thread has none
    uint32_t thread_id = 0;
    double percent = 0;           // of one thread
    int32_t ideal_processor = -1; // unknown here: the host has no ideal processor
};

// A copy of one registered thread. Thread ids stand in for duplicated handles: a thread that
// ended since the copy simply has nothing left to read and is skipped.
struct ThreadSnapshotEntry {
    std::string name;
    uint64_t thread_id = 0;
    void* context = nullptr;
    uint64_t guest_id = 0;
};
using ThreadSnapshot = std::vector<ThreadSnapshotEntry>;

ThreadSnapshot snapshot_threads();
void close_thread_snapshot(ThreadSnapshot& snapshot);

LoadSample sample_process_load();
// Busiest first, at most max_rows.
std::vector<ThreadLoad> sample_thread_load(size_t max_rows);
// "0, 1, 5" for the mask 0b100011; empty for 0.
std::string hardware_thread_list(uint64_t mask);

// The arithmetic of one pass, apart from where the numbers come from.
struct ProcessTimes {
    uint64_t wall_ns = 0, process_ns = 0, idle_ns = 0, all_ns = 0;
};
struct ProcessLoadState {
    bool has_previous = false;
    ProcessTimes previous;
};
void compute_process_load(ProcessLoadState& state, const ProcessTimes& now, int32_t logical_processors,
                          LoadSample* out);

} // namespace zelk::diag
