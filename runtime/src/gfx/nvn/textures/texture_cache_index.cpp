/*
 * Keeps two process-wide records for the texture cache: a map from key to stored format, and a
 * queue of jobs run by low-priority threads. Enqueuing starts worker threads as needed, up to the
 * configured number; each takes jobs in order and runs them outside the lock. One mutex guards the
 * queue's containers and counters, while the stop flag is also atomic so that a running job can
 * poll it. Stopping joins the workers before the state is reset.
 */
#include "gfx/nvn/textures/texture_cache_index.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/memory_limits.h"
#include "kernel/host_sched_policy.h"
#include "platform/clock.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// The VkFormat values of the two BC7 block formats.
constexpr uint32_t kBc7Unorm = 145, kBc7Srgb = 146;
bool is_bc7(uint32_t f) {
    return f == kBc7Unorm || f == kBc7Srgb;
}

// The mutex guards the map; non_bc7 is atomic so that non_bc7_cache_entries can read it without
// the lock.
struct FormatMap {
    std::mutex mutex;
    std::unordered_map<uint64_t, uint32_t> formats{8};
    std::atomic<uint32_t> non_bc7{0};
    FormatMap() { formats.max_load_factor(1.0f); }
};
// Allocated once and never destroyed, so threads still running at process exit can go on using it.
FormatMap& format_map() {
    static FormatMap* map = new FormatMap;
    return *map;
}

} // namespace

void note_cache_format(uint64_t key, uint32_t vk_format) {
    // Zero is what cached_format returns for an unknown key, so it is not stored.
    if (!vk_format) return;
    FormatMap& m = format_map();
    std::lock_guard lock(m.mutex);
    auto [it, inserted] = m.formats.try_emplace(key, vk_format);
    if (inserted) {
        if (!is_bc7(vk_format)) m.non_bc7.fetch_add(1);
        return;
    }
    if (it->second == vk_format) return;
    // The count follows the change of format: BC5 to BC7 lowers it by one, BC5 to BC1 lowers and
    // raises it, leaving it the same.
    if (!is_bc7(it->second)) m.non_bc7.fetch_sub(1);
    it->second = vk_format;
    if (!is_bc7(vk_format)) m.non_bc7.fetch_add(1);
}

uint32_t cached_format(uint64_t key) {
    FormatMap& m = format_map();
    std::lock_guard lock(m.mutex);
    auto it = m.formats.find(key);
    return it == m.formats.end() ? 0 : it->second;
}

uint32_t non_bc7_cache_entries() {
    return format_map().non_bc7.load();
}

// Common frequencies get short exact conversions: at 24 MHz, 24 ticks * 125 / 3 = 1000 ns. The
// general path converts whole seconds and the remainder apart, so that ticks are not multiplied by
// a billion at once, which would overflow 64 bits. At 3 MHz, 7500000 ticks give 2 s plus 1500000 *
// 1000000000 / 3000000 = 500000000 ns.
uint64_t steady_now_ns() {
    const uint64_t ticks = platform::perf_counter(), freq = platform::perf_frequency();
    if (freq == 1000000000ull) return ticks;
    if (freq == 10000000ull) return ticks * 100;
    if (freq == 24000000ull) return ticks * 125 / 3;
    return ticks / freq * 1000000000ull + ticks % freq * 1000000000ull / freq;
}

double ms_since(uint64_t start_ns) {
    // The signed cast turns a start later than now into a small negative time instead of a huge
    // one.
    return double(int64_t(steady_now_ns() - start_ns)) / 1e6;
}

UpgradeSettings read_upgrade_settings() {
    static const UpgradeSettings s = [] {
        UpgradeSettings r;
        const int def_threads = kernel::hardware_threads() >= 16 ? 2 : 1;
        r.threads = int(std::clamp<int64_t>(get_int("gfx", "astc_upgrade_threads", def_threads), 0, 16));
        int64_t mb = get_int("gfx", "astc_upgrade_mb", int64_t(gfx::scaled_default(192, 128, 64)));
        // The floor of 8 MB also catches negative settings before the shift to unsigned bytes.
        if (mb < 9) mb = 8;
        r.limit_bytes = uint64_t(mb) << 20;
        log_message(LOG_INFO, "nvn.texup",
                    "texture cache upgrade: %d low-priority thread(s), up to %llu MB of waiting work",
                    r.threads, (unsigned long long)mb);
        return r;
    }();
    return s;
}

UpgradeQueue::UpgradeQueue(UpgradeSettings settings, std::function<bool()> busy)
    : settings_(settings), busy_(std::move(busy)), last_report_ns_(steady_now_ns()) {}

UpgradeQueue::~UpgradeQueue() {
    stop();
}

bool UpgradeQueue::enqueue(uint64_t key, uint64_t bytes, UpgradeJob job) {
    std::lock_guard lock(mutex_);
    if (settings_.threads <= 0 || stop_.load() || keys_.count(key)) return false;
    // A refused key is not inserted into keys_, so the same texture can be offered again once
    // finished jobs have released bytes.
    if (held_ + bytes > settings_.limit_bytes) {
        ++refused_;
        if (!full_noted_) {
            full_noted_ = true;
            log_message(LOG_INFO, "nvn.texup",
                        "texture cache upgrade: the queue is full (%.0f MB); textures that do not fit are "
                        "upgraded in a later run",
                        double(settings_.limit_bytes) / (1 << 20));
        }
        return false;
    }
    keys_.insert(key);
    held_ += bytes;
    queue_.push_back(Entry{key, bytes, std::move(job)});
    // Each accepted job adds at most one thread, until the configured number runs.
    if (int(workers_.size()) < settings_.threads) workers_.emplace_back([this] { worker_loop(); });
    cv_.notify_one();
    return true;
}

bool UpgradeQueue::wait_for_work(std::unique_lock<std::mutex>& lock) {
    // Stop wins over waiting jobs: the result is true even when the queue is not empty.
    cv_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
    return stop_.load();
}

void UpgradeQueue::wait_ms(std::unique_lock<std::mutex>& lock, int64_t ms) {
    const uint64_t now = steady_now_ns();
    uint64_t deadline = now;
    if (ms > 0) {
        // Both the conversion to nanoseconds and the sum with the present time are capped at the
        // largest int64 value, so a huge wait cannot wrap into a deadline in the past.
        const uint64_t span = uint64_t(ms) > uint64_t(std::numeric_limits<int64_t>::max()) / 1000000ull
                                  ? uint64_t(std::numeric_limits<int64_t>::max())
                                  : uint64_t(ms) * 1000000ull;
        deadline = span > uint64_t(std::numeric_limits<int64_t>::max()) - now
                       ? uint64_t(std::numeric_limits<int64_t>::max())
                       : now + span;
    }
    while (!stop_.load()) {
        const uint64_t t = steady_now_ns();
        if (t >= deadline) return;
        // Rounded up, so 1 ns left waits 1 ms rather than spinning on zero. One wait lasts at most
        // a day; the loop covers longer ones and early wake-ups.
        const uint64_t left_ms = std::min<uint64_t>((deadline - t + 999999) / 1000000, 86400000);
        cv_.wait_for(lock, std::chrono::milliseconds(left_ms));
    }
}

void UpgradeQueue::worker_loop() {
    platform::set_current_thread_name("nvn-texup");
    platform::set_thread_priority(platform::current_thread_id(), -1); // below normal
    std::unique_lock lock(mutex_);
    while (!wait_for_work(lock)) {
        // busy_ is called with the mutex held, so it must not call back into this queue. The job
        // stays at the front meanwhile.
        if (busy_ && busy_()) {
            wait_ms(lock, 100);
            continue;
        }
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        // The job runs unlocked, so enqueue, wanted and counters do not wait for an encode.
        lock.unlock();
        bool ok = false;
        try {
            ok = e.job(stop_);
        } catch (...) {
            ok = false;
        }
        // Releases what the job captured before the lock is taken again.
        e.job = nullptr;
        lock.lock();
        // The key stays: a texture is upgraded at most once a run, whether or not it worked.
        held_ -= std::min(held_, e.bytes);
        ++(ok ? upgraded_ : failed_);
        // Tested only after a job, so an idle queue logs nothing.
        if (steady_now_ns() - last_report_ns_ > 60ull * 1000000000ull) report_locked("texture cache upgrade");
    }
}

void UpgradeQueue::report_locked(const char* prefix) {
    last_report_ns_ = steady_now_ns();
    log_message(LOG_INFO, "nvn.texup",
                "%s: %llu high-quality BC7 textures stored, %llu failed or stopped, %zu waiting (%.1f MB "
                "held), %llu left for a later run (queue full)",
                prefix, (unsigned long long)upgraded_, (unsigned long long)failed_, queue_.size(),
                double(held_) / (1 << 20), (unsigned long long)refused_);
}

// The worker threads and waiting entries are moved out under the lock, but joined without it,
// since a worker needs the mutex to finish. The flag is lowered only after the join; otherwise a
// worker could miss it and keep waiting.
void UpgradeQueue::stop() {
    std::vector<std::thread> workers;
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        workers.swap(workers_);
        dropped.swap(queue_);
        cv_.notify_all();
    }
    for (auto& t : workers)
        t.join();
    std::lock_guard lock(mutex_);
    if (!workers.empty() || !dropped.empty()) report_locked("texture cache upgrade stopped");
    dropped.clear();
    stop_ = false;
    keys_.clear();
    held_ = upgraded_ = failed_ = refused_ = 0;
}

void UpgradeQueue::set_stop_flag(bool on) {
    std::lock_guard lock(mutex_);
    stop_ = on;
    cv_.notify_all();
}

// The answer can be outdated once the lock is released, so enqueue tests the same conditions
// again.
bool UpgradeQueue::wanted(uint64_t key) {
    std::lock_guard lock(mutex_);
    return settings_.threads > 0 && !stop_.load() && !keys_.count(key);
}

UpgradeQueue::Counters UpgradeQueue::counters() {
    std::lock_guard lock(mutex_);
    return Counters{upgraded_, failed_, refused_, queue_.size(), held_};
}

size_t UpgradeQueue::worker_count() {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

namespace {
std::atomic<int32_t> g_upgrade_pauses{0};
}

void pause_upgrades() {
    g_upgrade_pauses.fetch_add(1, std::memory_order_acq_rel);
}
void resume_upgrades() {
    g_upgrade_pauses.fetch_sub(1, std::memory_order_acq_rel);
}
bool upgrades_paused() {
    // A count rather than a flag: after two pauses, one resume still leaves the upgrades paused.
    return g_upgrade_pauses.load(std::memory_order_acquire) >= 1;
}

namespace {
// Kept beside the function's static so that upgrade_queue_if_made can look without creating the
// queue.
std::atomic<UpgradeQueue*> g_upgrade_queue{nullptr};
}

UpgradeQueue& upgrade_queue() {
    static UpgradeQueue* q = [] {
        // Never deleted, so its destructor does not run; the workers are joined only by a call to
        // stop().
        auto* made = new UpgradeQueue(read_upgrade_settings(), upgrades_paused);
        g_upgrade_queue.store(made, std::memory_order_release);
        return made;
    }();
    return *q;
}

UpgradeQueue* upgrade_queue_if_made() {
    return g_upgrade_queue.load(std::memory_order_acquire);
}

} // namespace zelk::nvn
