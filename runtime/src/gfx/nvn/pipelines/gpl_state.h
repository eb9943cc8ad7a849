#pragma once
// The shared state of pipeline libraries (inside the pipelines only): the mutex and its
// condition variables, the queues, the part table and the statistics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gfx/nvn/pipelines/gpl_link.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct PartEntry {
    uint32_t state = 1; // 1 being built, 2 finished
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint64_t builder = 0; // system thread id of a builder that is not a draw
    std::shared_ptr<std::atomic<bool>> boosted = std::make_shared<std::atomic<bool>>(false);
};

struct UpgradeJob {
    GraphicsKey key;
    const ProgLayout* layout = nullptr;
    VkPipeline parts[4] = {};
    std::shared_ptr<PipeUpgrade> upgrade;
};

struct GplStats {
    uint64_t linked = 0, parts_ahead = 0, parts_at_draw = 0, waits = 0, ready = 0, link_failures = 0;
    double link_ms = 0, ahead_ms = 0, at_draw_ms = 0, wait_ms = 0;
    uint64_t deferred = 0, urgent_parts = 0;
    uint64_t upgrades_queued = 0, upgrades_built = 0, upgrades_failed = 0, upgrades_taken = 0;
    double upgrade_ms = 0;
};

struct GplState {
    std::mutex mutex;
    std::condition_variable cv, upgrade_cv;
    bool initialised = false, shut_down = false;
    bool switched_on = false; // libraries were on at set-up (a later switch-off keeps it)
    std::atomic<bool> enabled{false};
    bool cold_mode = false, lto_at_draw = false, retain_link_info = false;
    int upgrade_mode = 0;
    std::deque<std::function<void()>> urgent, compute, hot, prebuild, cold;
    std::deque<UpgradeJob> upgrades;
    std::set<std::string> urgent_keys;
    int32_t running = 0, running_upgrades = 0, unpaced_credit = 0;
    std::vector<std::thread> compile_threads, upgrade_threads;
    std::atomic<int32_t> pending{0};
    std::unordered_map<std::string, PartEntry> parts;
    GplStats stats;
    uint32_t consecutive_failures = 0;
    bool ever_linked = false;
};

GplState& gpl_state();
// "%llu pipelines linked (...), ...; upgrades queued ..., failed %llu": the counts the progress
// line and the end-of-run line share.
std::string library_counts_text(const GplStats& st);
// With the mutex held, after a queue or a running count changed.
void update_pending_builds(GplState& s);
// The upgrade thread's body (the upgrade threads are started by the set-up).
void upgrade_thread();

} // namespace zelk::nvn
