/*
 * Keeps the list of mirror records with their byte counts, gives idle chunks back, limits new
 * copies per present and has one spare chunk allocated ahead on a thread. Records join through
 * add_mirror_record and leave through release; in between, mirror_evict_idle walks them under the
 * mirror mutex and takes buffers out of their chunks. The spare has its own mutex:
 * prepare_spare_mirror takes the finished buffer and orders the next, spare_chunk_job makes it,
 * and stop_spare_thread joins the thread and resets the state for a new start.
 */
#include "gfx/nvn/memory/pool_copies.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_stats.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelk::nvn {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSpareBytes = 0x4000000;

struct MirrorState {
    std::mutex mutex;
    std::vector<MirrorRecord*> records;
    GaugeCounter bytes{"nvn.mirror.bytes"};
    GaugeCounter evictions{"nvn.mirror.evictions"};
    std::atomic<int64_t> evicted_bytes{0}, copied_bytes{0};
    std::atomic<uint32_t> test_clock{0};
    std::atomic<uint32_t> evict_logs{0};
};

MirrorState& mirror() {
    static MirrorState* m = new MirrorState;
    return *m;
}

struct Spare {
    std::mutex mutex;
    std::condition_variable cv;
    gfx::Buffer slot;
    bool wanted = false, failed = false, stop = false, started = false;
    std::thread thread;
    std::atomic<int64_t> bytes{0};
};

// Never deleted: destroying a std::thread that is still joinable at exit would end the process
// through std::terminate.
Spare& spare() {
    static Spare* s = new Spare;
    return *s;
}

// Works on [first, end); pages beyond the map are ignored.
void clear_bits(std::vector<uint64_t>& map, uint64_t first, uint64_t end) {
    for (uint64_t p = first; p < end && p / 64 < map.size(); ++p)
        map[p / 64] &= ~(1ull << (p % 64));
}

bool any_bit(const std::vector<uint64_t>& map, uint64_t first, uint64_t end) {
    for (uint64_t p = first; p < end && p / 64 < map.size(); ++p)
        if (map[p / 64] >> (p % 64) & 1) return true;
    return false;
}

// No cap while the game loads and for the given presents after a load.
bool settled_after_load(uint32_t presents) {
    if (nvn::pacing_off_for_loading()) return false;
    return nvn::present_count() - nvn::loading_end_present() >= presents;
}

} // namespace

CopyCap& mirror_chunks_cap() {
    static CopyCap c{"mirror_chunks_per_present"};
    return c;
}

CopyCap& mirror_new_cap() {
    static CopyCap c{"mirror_new_per_present"};
    return c;
}

// A negative cap means the setting has not been read yet; it is read and logged once. "auto" gives
// 4 per present with scaled limits and otherwise 0, no cap. With a cap of 4, the fifth request in
// a present is refused and counted, and the count restarts at the next present.
bool allow_pool_copy(CopyCap& c) {
    if (c.cap < 0) {
        const std::string text = get_string("nvn", c.key, "auto");
        if (text == "auto" || text.empty())
            c.cap = gfx::limits_scaled() ? 4 : 0;
        else
            c.cap = std::max<int64_t>(0, get_int("nvn", c.key, 0));
        log_message(LOG_INFO, "nvn.pool", "pool copies: [nvn] %s = %lld%s", c.key, (long long)c.cap,
                    c.cap ? " in play" : " (no cap)");
    }
    if (c.cap == 0 || !settled_after_load(180)) return true;
    const uint32_t now = nvn::present_count();
    if (now != c.present) {
        c.present = now;
        c.count = 0;
    }
    if (int64_t(c.count) >= c.cap) {
        ++c.refused;
        return false;
    }
    ++c.count;
    return true;
}

// Sizes round up: 65 pages need 2 words. All page state starts at zero, and buffers held by
// earlier chunks are not freed here.
void MirrorRecord::resize(uint64_t page_count) {
    pages = page_count;
    const uint64_t words = (page_count + 63) / 64;
    chunks.assign((page_count + kMirrorChunkPages - 1) / kMirrorChunkPages, MirrorChunk{});
    for (auto& b : page_bits)
        b.assign(words, 0);
    page_u32.assign(page_count, 0);
    page_u8.assign(page_count, 0);
    compute_out.assign(words, 0);
    tracked.assign(words, 0);
}

void add_mirror_record(MirrorRecord* r) {
    std::lock_guard<std::mutex> lock(mirror().mutex);
    mirror().records.push_back(r);
}

void remove_mirror_record(MirrorRecord* r) {
    MirrorState& m = mirror();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.records.erase(std::remove(m.records.begin(), m.records.end(), r), m.records.end());
}

// Forgets what was known about the pages of a chunk that lost its buffer. compute_out is not
// touched, because mirror_evict_idle passes over chunks with such a bit. end must not exceed
// pages, or the fills run past the vectors.
void MirrorRecord::chunk_given_back(uint64_t first, uint64_t end) {
    clear_bits(tracked, first, end);
    for (auto& bits : page_bits)
        clear_bits(bits, first, end);
    std::fill(page_u32.begin() + first, page_u32.begin() + end, 0);
    std::fill(page_u8.begin() + first, page_u8.begin() + end, 0);
}

// Leaves the list first, so that mirror_evict_idle can't reach a record being torn down. The
// buffers are freed at once, not through defer_retire, so the GPU must be done with them. The
// record deletes itself and must have come from new.
void MirrorRecord::release() {
    remove_mirror_record(this);
    gfx::Device* d = nvn::gpu_device();
    for (MirrorChunk& c : chunks)
        if (c.buffer.buffer) {
            add_mirror_bytes(-int64_t(c.buffer.size));
            nvn::drop_buffer_views_now(c.buffer.buffer);
            if (d) gfx::free_buffer(*d, c.buffer);
        }
    delete this;
}

// The pointer is cleared before the release, so a second call does nothing.
void forget_mirror(PoolGpu* plan) {
    if (MirrorRecord* r = std::exchange(plan->mirror, nullptr)) r->release();
}

void add_mirror_bytes(int64_t bytes) {
    MirrorState& m = mirror();
    m.bytes.store(std::max<int64_t>(0, m.bytes.load() + bytes));
}

uint64_t mirror_bytes() {
    return uint64_t(mirror().bytes.load());
}

void add_mirror_copied(uint64_t bytes) {
    mirror().copied_bytes.fetch_add(int64_t(bytes), std::memory_order_relaxed);
}

uint64_t mirror_copied_bytes() {
    return uint64_t(mirror().copied_bytes.load());
}

// A test clock of 0 means the real one. The 32-bit value wraps after about 49.7 days, so times
// have to be compared by difference.
uint32_t mirror_clock_ms() {
    const uint32_t t = mirror().test_clock.load();
    return t ? t : uint32_t(now_ns() / 1000000);
}

void set_mirror_clock_for_test(uint32_t ms) {
    mirror().test_clock.store(ms);
}

bool buffer_in_pending_ops(VkBuffer buffer) {
    return buffer && nvn::buffer_in_replay_ops(buffer);
}

// Frees whole chunks, longest idle first, until wanted is reached, and returns the bytes freed. It
// can overshoot: asking for 100 MiB with 64 MiB chunks gives back 128. Idle times under 5 s are
// raised to 5 s.
uint64_t mirror_evict_idle(uint64_t wanted, uint32_t idle_ms, const char* reason) {
    MirrorState& m = mirror();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (wanted == 0 || m.records.empty()) return 0;
    const uint32_t threshold = std::max<uint32_t>(idle_ms, 5000);
    const uint32_t now = mirror_clock_ms();
    struct Candidate {
        uint32_t idle;
        MirrorRecord* record;
        size_t chunk;
    };
    // Static to reuse its memory between calls; the mirror mutex guards it.
    static std::vector<Candidate> candidates;
    candidates.clear();
    for (MirrorRecord* r : m.records) {
        for (size_t i = 0; i < r->chunks.size(); ++i) {
            const MirrorChunk& c = r->chunks[i];
            if (!c.buffer.buffer || c.last_use_ms == 0) continue;
            // The signed difference survives a wrap: now 100 and last use 4294967280 give 116 ms.
            // A negative result means a last use ahead of this clock reading, so the chunk counts
            // as in use.
            const int32_t idle = int32_t(now - c.last_use_ms);
            if (idle < 0 || uint32_t(idle) < threshold) continue;
            const uint64_t first = i * kMirrorChunkPages,
                           end = std::min((i + 1) * kMirrorChunkPages, r->pages);
            // Takes the buffer-op mutex while holding the mirror mutex; code holding the former
            // must not ask for the latter.
            if (any_bit(r->compute_out, first, end) || buffer_in_pending_ops(c.buffer.buffer)) continue;
            candidates.push_back({uint32_t(idle), r, i});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.idle > b.idle; });
    uint64_t freed = 0;
    int count = 0;
    gfx::Device* d = nvn::gpu_device();
    for (const Candidate& k : candidates) {
        if (freed >= wanted) break;
        MirrorChunk& c = k.record->chunks[k.chunk];
        gfx::Buffer b = std::exchange(c.buffer, gfx::Buffer{});
        c.last_use_ms = 0;
        const uint64_t first = k.chunk * kMirrorChunkPages;
        const uint64_t end = std::min(first + kMirrorChunkPages, k.record->pages);
        k.record->chunk_given_back(first, end);
        add_mirror_bytes(-int64_t(b.size));
        freed += b.size;
        ++count;
        nvn::forget_buffer_views(b.buffer);
        // The chunk no longer names the buffer, but submitted work may still read it, so the free
        // is deferred. The lambda keeps its own copy of the handle.
        nvn::defer_retire([d, b]() mutable {
            if (d) gfx::free_buffer(*d, b);
        });
    }
    if (count) {
        m.evictions.add(count);
        m.evicted_bytes.fetch_add(int64_t(freed));
        const uint32_t n = m.evict_logs.fetch_add(1);
        // Logs the first 40 evictions, then each 50th.
        if (n < 40 || n % 50 == 0)
            log_message(LOG_INFO, "nvn.pool",
                        "pool copies: gave back %d idle chunk(s), %llu MiB (%s; unused for %u s or more; "
                        "%llu MiB of copies left; video memory %d%%)",
                        count, (unsigned long long)(freed / kMiB), reason, threshold / 1000,
                        (unsigned long long)(mirror_bytes() / kMiB), int(gfx::vram_used_percent()));
    }
    return freed;
}

void spare_chunk_job() {
    Spare& s = spare();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto wait = [&] { s.cv.wait(lock, [&] { return s.stop || (s.wanted && !s.slot.buffer); }); };
    wait();
    while (!s.stop) {
        s.wanted = false;
        // Allocates without the mutex, so prepare_spare_mirror doesn't wait for it. stop may be
        // set meanwhile and is checked again below.
        lock.unlock();
        gfx::Buffer b;
        gfx::Device* d = nvn::gpu_device();
        const bool ok = d && gfx::alloc_buffer(*d, kSpareBytes, 0x1FF, gfx::BUFFER_DEVICE_LOCAL, b,
                                               "nvn pool mirror (made ahead)") == 0;
        lock.lock();
        if (!ok) {
            // The thread ends here, and no spare is made until stop_spare_thread clears the flag.
            s.failed = true;
            return;
        }
        if (s.stop) {
            gfx::free_buffer(*d, b);
            s.failed = false;
        } else {
            s.slot = b;
            s.bytes.store(int64_t(b.size));
        }
        wait();
    }
}

gfx::Buffer prepare_spare_mirror(uint64_t room_bytes) {
    static const bool on = get_bool("nvn", "mirror_spare", true);
    register_mirror_gauges();
    Spare& s = spare();
    std::lock_guard<std::mutex> lock(s.mutex);
    gfx::Buffer taken = std::exchange(s.slot, gfx::Buffer{});
    s.bytes.store(0);
    // Orders a new spare only if there is room for twice its 64 MiB. The buffer already taken is
    // returned either way, empty if none was ready, and now belongs to the caller.
    if (!on || s.failed || s.stop || room_bytes < 128 * kMiB) return taken;
    if (!s.started) {
        s.thread = std::thread(spare_chunk_job);
        s.started = true;
    }
    s.wanted = true;
    s.cv.notify_all();
    return taken;
}

void stop_spare_thread() {
    Spare& s = spare();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stop = true;
        t = std::move(s.thread);
        s.started = false;
    }
    s.cv.notify_all();
    // Joined without the mutex, which the job needs in order to see stop and leave. Until the
    // flags are reset below, stop keeps prepare_spare_mirror from starting another thread.
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.slot.buffer)
        if (gfx::Device* d = nvn::gpu_device()) gfx::free_buffer(*d, s.slot);
    s.slot = gfx::Buffer{};
    s.bytes.store(0);
    s.failed = s.wanted = s.stop = false;
}

bool spare_failed() {
    std::lock_guard<std::mutex> lock(spare().mutex);
    return spare().failed;
}

bool spare_ready() {
    std::lock_guard<std::mutex> lock(spare().mutex);
    return spare().slot.buffer != VK_NULL_HANDLE;
}

void register_mirror_gauges() {
    static std::once_flag once;
    std::call_once(once, [] {
        MirrorState& m = mirror();
        register_gauge("nvn.mirror.evicted_mb", [&m] { return m.evicted_bytes.load() / int64_t(kMiB); });
        register_gauge("nvn.mirror.copied_mb", [&m] { return m.copied_bytes.load() / int64_t(kMiB); });
        register_gauge("nvn.mirror.spare_mb", [] { return spare().bytes.load() / int64_t(kMiB); });
        diag::add_hitch_counter("pools_imported", [] { return int64_t(pools_imported()); });
        diag::add_hitch_counter("pool_mirror_copied_kb", [] { return mirror().copied_bytes.load() / 1024; });
    });
}

} // namespace zelk::nvn
