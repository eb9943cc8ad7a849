#pragma once
// Bookkeeping of the texture cache files: which format each key's file was last seen to hold
// (and how many keys hold something other than BC7, so the ASTC policy can skip probing), and
// the queue of the low-priority cache upgrade threads ("nvn-texup").
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zelk::nvn {

void note_cache_format(uint64_t key, uint32_t vk_format);
uint32_t cached_format(uint64_t key);
uint32_t non_bc7_cache_entries();
// Milliseconds from a steady-clock nanosecond time to now.
double ms_since(uint64_t start_ns);
uint64_t steady_now_ns();

// A job re-encodes one texture at a higher preset; it is handed the queue's stop flag and
// says whether the texture was upgraded.
using UpgradeJob = std::function<bool(const std::atomic<bool>& stop)>;

struct UpgradeSettings {
    int threads = 1;
    uint64_t limit_bytes = 192ull << 20;
};
// [gfx] astc_upgrade_threads and astc_upgrade_mb, read once and logged.
UpgradeSettings read_upgrade_settings();

class UpgradeQueue {
  public:
    struct Counters {
        uint64_t upgraded = 0, failed = 0, refused_full = 0;
        size_t waiting = 0;
        uint64_t held = 0;
    };
    // busy: whether the background preparation is busy (the workers yield to it meanwhile).
    UpgradeQueue(UpgradeSettings settings, std::function<bool()> busy = {});
    ~UpgradeQueue();
    // A key is taken at most once between stops, whether or not its job works.
    bool enqueue(uint64_t key, uint64_t bytes, UpgradeJob job);
    // Whether enqueue could take the key now (threads configured, not stopping, key new).
    bool wanted(uint64_t key);
    // Sets the stop flag, joins the workers, drops the waiting jobs, reports, and clears the
    // counters so the queue can take work again.
    void stop();
    Counters counters();
    size_t worker_count();

    // Waits on the queue's condition variable (lock on its mutex held): for work or stop
    // (returns the stop flag), or for ms milliseconds or stop.
    bool wait_for_work(std::unique_lock<std::mutex>& lock);
    void wait_ms(std::unique_lock<std::mutex>& lock, int64_t ms);
    std::mutex& mutex() { return mutex_; }
    // Raises or lowers the stop flag and wakes every waiter (stop() uses it; tests too).
    void set_stop_flag(bool on);

  private:
    struct Entry {
        uint64_t key, bytes;
        UpgradeJob job;
    };
    void worker_loop();
    void report_locked(const char* prefix);

    UpgradeSettings settings_;
    std::function<bool()> busy_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    std::unordered_set<uint64_t> keys_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
    uint64_t held_ = 0, upgraded_ = 0, failed_ = 0, refused_ = 0;
    uint64_t last_report_ns_ = 0;
    bool full_noted_ = false;
};

// The process's upgrade queue (made on first use with the settings); its workers take no new
// job while the background preparation transcodes (pause and resume nest).
UpgradeQueue& upgrade_queue();
// The queue when something made it already, else null (a shut-down makes none).
UpgradeQueue* upgrade_queue_if_made();
void pause_upgrades();
void resume_upgrades();
bool upgrades_paused();

} // namespace zelk::nvn
