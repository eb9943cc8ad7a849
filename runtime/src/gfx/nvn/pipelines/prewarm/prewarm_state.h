#pragma once
// The prewarm unit's shared state: one mutex (also the key-file lock) and one condition
// variable over the key tables, the jobs, the boot queue, the rewarm list and the counters.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/nvn/pipelines/prewarm/key_files.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/pipelines/prewarm/rewarm_list.h"

namespace zelk::nvn {

enum JobState : uint32_t { kJobWaiting = 0, kJobBuilding = 1, kJobDone = 2, kJobTakenOver = 3 };

struct PrewarmJob {
    Rec record;
    uint64_t digest = 0;
    uint32_t state = kJobWaiting;
    bool queued = false, handled = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<PipeUpgrade> upgrade;
};
using JobRef = std::shared_ptr<PrewarmJob>;

struct RewarmStats {
    uint64_t chosen = 0, already = 0, built = 0, failed = 0;
    double build_ms = 0;
    std::vector<float> times;
    bool done = false;
};

struct PrewarmCounters {
    uint64_t recorded = 0, loaded = 0, queued = 0, moved_ahead = 0, not_moved = 0, built = 0, failed = 0,
             taken = 0, waited = 0, linked = 0, taken_over = 0, skipped = 0;
    double waited_ms = 0;
};

struct PrewarmUnit {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false, stop = false, on = false;
    KeyTables keys;
    std::vector<JobRef> jobs; // by record index (records added in this run have none)
    std::unordered_map<uint64_t, std::vector<JobRef>> job_map;
    std::deque<JobRef> boot_queue;
    int building = 0;
    int draws_waiting = 0; // draws blocked on a running build
    std::vector<std::thread> workers;
    std::thread saver, rewarm;
    std::vector<float> first64;
    bool verdict_logged = false;
    PrewarmCounters c;
    size_t boot_count = 0, left_out = 0;
    uint64_t budget = 0;
    bool rewarm_on = false;
    RewarmList rewarm_list;
    std::vector<uint64_t> pending_rewarm;
    RewarmStats rewarm_stats;
    std::unordered_set<uint64_t> failed; // digests whose build failed, to drop from the key file
};

PrewarmUnit& prewarm_unit();
std::string rewarm_list_path(const PrewarmUnit& u);

// The rewarm thread's body (started by start_prewarm when the rewarm is on).
void run_rewarm(PrewarmUnit& u);
// After a pipeline cache save: lists the pending digests when the save succeeded, else keeps
// them for the next one. Caller holds no lock.
void hand_over_rewarm_digests(PrewarmUnit& u, std::vector<uint64_t> digests, bool saved);
// Saves the pipeline cache and lists the digests built since the last save.
void flush_rewarm_digests(PrewarmUnit& u);

} // namespace zelk::nvn
