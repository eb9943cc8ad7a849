/*
 * Runs one background thread that waits for the game to store its file cache budget in guest
 * memory, lowers that value when a smaller one applies, and then logs the cache's use at
 * intervals. file_cache_settings reads the configuration and starts the thread once; both sides
 * share the state behind cache(), so the game base must be in place before the thread runs. The
 * thread first checks two code words, because the fixed offsets it reads and writes fit one game
 * build. stop_file_cache ends the waits and then joins.
 */
#include "port/file_cache.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/heap.h"
#include "platform/thread_info.h"
#include "port/menu_patch.h"
#include "port/stop_wait.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace zelk::port {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kUnsetBudget = 0xFA000000ull;
// At the default 50 ms per poll this is 60 seconds, and watch() spends it twice at most: once on
// the code and once on the budget.
constexpr int kPolls = 1200;

struct CacheState {
    uint64_t base = 0;
    int64_t mb = 0;     // the configured budget (0: none)
    bool given = false; // file_cache_mb was given as 0 or more
    int interval = 30;
    std::atomic<bool> started{false};
    std::atomic<int> poll_ms{50};
    StopWait sleeper;
    std::mutex mutex; // the thread handle
    std::thread thread;
};
CacheState& cache() {
    // Not freed, so static destruction can't pull the state from under a running watch or destroy
    // a joinable std::thread, which would terminate the process.
    static CacheState* s = new CacheState();
    return *s;
}

bool nap(int ms) {
    return cache().sleeper.nap(ms);
}

uint64_t u64_or0(uint64_t offset) {
    return read_u64_or0(cache().base + offset);
}
uint32_t u32_or0(uint64_t offset) {
    uint32_t v = 0;
    return read_u32(cache().base + offset, &v) ? v : 0;
}

// The two instructions this watch depends on; false (with the warning) when main's code is
// another build's.
bool code_words_match() {
    // A word that can't be read comes back as 0, which matches neither constant and so counts as a
    // mismatch.
    const uint32_t counter = u32_or0(kFileCacheCounterCode), store = u32_or0(kFileCacheBudgetCode);
    if (counter == 0xF8E00109 && store == 0xF90016A8) return true;
    log_message(LOG_WARN, "qorn.filecache",
                "main's code is not update 131072's at the file cache counter (0x%08x) or the budget store "
                "(0x%08x): no file cache lines, [qorn] file_cache_mb ignored",
                counter, store);
    return false;
}

void watch(int interval) {
    CacheState& s = cache();
    const int poll = s.poll_ms.load();
    bool mapped = false;
    for (int i = 0; i < kPolls && !(mapped = guest_mapped(s.base + kFileCacheCounterCode, 4)); ++i)
        if (!nap(poll)) {
            // A run that ends right after main was mapped still says whether its words fit.
            if (guest_mapped(s.base + kFileCacheCounterCode, 4)) code_words_match();
            return;
        }
    if (!code_words_match()) return;
    uint64_t b = 0;
    for (int i = 0; i < kPolls; ++i) {
        b = u64_or0(kFileCacheBudget);
        // If the budget still reads kUnsetBudget when the polls run out, the watch goes on and
        // treats it as the game's own; just 0 ends it below.
        if (b != 0 && b != kUnsetBudget) break;
        if (!nap(poll)) return;
    }
    if (b == 0) {
        log_message(LOG_WARN, "qorn.filecache",
                    "the file cache budget still reads 0 after a minute: nothing applied or logged");
        return;
    }
    CacheBudget c;
    if (s.mb > 0) {
        c = {uint64_t(s.mb) * kMiB, "[qorn] file_cache_mb"};
    } else if (s.given || !gfx::limits_scaled()) {
        // c.bytes stays 0 on this path, so neither branch below writes or logs a second line.
        log_message(LOG_INFO, "qorn.filecache", "file cache budget: the game's %llu MiB%s",
                    static_cast<unsigned long long>(b / kMiB), "");
    } else {
        c = memory_cache_budget(mem::read_host_ram(), video_memory_bytes());
    }
    // The budget is lowered and not raised, and it is written a single time; later changes by the
    // game stand.
    if (c.bytes && c.bytes < b) {
        write_guest(s.base + kFileCacheBudget, &c.bytes, 8);
        log_message(LOG_INFO, "qorn.filecache",
                    "file cache budget: %llu MiB instead of the game's %llu MiB (%s)",
                    static_cast<unsigned long long>(c.bytes / kMiB),
                    static_cast<unsigned long long>(b / kMiB), c.reason);
    } else if (c.bytes) {
        log_message(LOG_INFO, "qorn.filecache", "file cache budget: the game's %llu MiB%s",
                    static_cast<unsigned long long>(b / kMiB), " ([qorn] file_cache_mb is not smaller)");
    }
    if (interval <= 0) return;
    // Starting from 0 makes the first line report the whole use as growth.
    uint64_t previous = 0;
    while (nap(interval * 1000)) {
        const uint64_t used = u64_or0(kFileCacheInUse), limit = u64_or0(kFileCacheBudget);
        log_message(LOG_INFO, "qorn.filecache",
                    "file cache: %.0f MiB in use of a %.0f MiB budget (%+.0f MiB in %d s, %.0f MiB free; the "
                    "game evicts at under 128 MiB free, down to 512)",
                    double(used) / kMiB, double(limit) / kMiB, (double(used) - double(previous)) / kMiB,
                    interval, used > limit ? 0.0 : double(limit - used) / kMiB);
        previous = used;
    }
}

} // namespace

CacheBudget memory_cache_budget(uint64_t ram, uint64_t video) {
    // Unknown RAM becomes the largest value so that the video share wins; with both unknown the
    // result is huge and watch() leaves the game's budget alone.
    const uint64_t quarter = ram ? ram / 4 : UINT64_MAX;
    CacheBudget c{quarter, "a quarter of the RAM, [memory] scale_limits"};
    if (video) {
        const uint64_t v = video / 10 * 4;
        if (v < quarter) c = {v, "40% of the video memory, [memory] scale_limits"};
    }
    // The floor is 1536 MiB, and the result is cut to whole MiB. 16 GiB of RAM alone gives 4096
    // MiB; with 8 GiB of video memory the 40% share, 3276 MiB, is taken instead.
    c.bytes = std::max<uint64_t>(c.bytes, 0x60000000ull) / kMiB * kMiB;
    return c;
}

uint64_t video_memory_bytes() {
    return gfx::largest_vram_heap();
}

void set_file_cache_poll_ms(int ms) {
    cache().poll_ms.store(ms);
}

void file_cache_settings(uint64_t base) {
    CacheState& s = cache();
    if (!s.base) s.base = base;
    const int64_t mb = get_int("qorn", "file_cache_mb", -1);
    s.given = mb >= 0;
    // Values from 1 to 511 are raised to 512; 0 and negative ones both give 0, and s.given tells
    // them apart.
    s.mb = mb <= 0 ? 0 : std::max<int64_t>(mb, 512);
    const int64_t interval = get_int("qorn", "file_cache_log", 30);
    s.interval = int(std::clamp<int64_t>(interval, -1, 86400));
    // The test for nothing to do comes before the exchange, so such a call leaves started false
    // and a later one can still start the watch.
    if ((s.given && s.mb == 0 && s.interval <= 0) || s.started.exchange(true)) return;
    // Main's code is usually mapped by now: another build's words end the watch before it starts.
    if (guest_mapped(s.base + kFileCacheCounterCode, 4) && !code_words_match()) return;
    s.sleeper.restart();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.thread = std::thread([interval = s.interval] {
        platform::set_current_thread_name("qorn.filecache");
        watch(interval);
    });
}

void join_file_cache() {
    CacheState& s = cache();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The handle is moved out so the join happens without the lock, and a second caller finds
        // an empty handle and returns at once.
        t = std::move(s.thread);
    }
    if (t.joinable()) t.join();
}

void stop_file_cache() {
    CacheState& s = cache();
    // This must come before the join: the logging loop ends when a nap is cut short, so a join
    // alone could wait without end.
    s.sleeper.stop();
    join_file_cache();
}

} // namespace zelk::port
