// The pool mirror: records, creation, binds, chunks under the budget, fills.
#include "gfx/nvn/memory/pool_mirror.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/held_output.h"
#include "gfx/nvn/memory/mirror_state.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_stats.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <mutex>

namespace zelk::nvn {

namespace ww = mem::ww;

// The switch text is lowered first, so "ON", "1" and "True" all turn the mirror on and every other
// value turns it off.
MirrorSettings::MirrorSettings() {
    const std::string on = to_lower_ascii(get_string("nvn", "pool_mirror", "on"));
    pool_mirror = on == "on" || on == "1" || on == "true";
    for_fast = get_bool("nvn", "mirror_for_fast", true);
    hot_copy = get_bool("nvn", "mirror_hot_copy", true);
    read_lean = get_bool("nvn", "resolve_read_lean", true);
    lean = get_bool("nvn", "mirror_lean", true);
    hot_used = get_bool("nvn", "mirror_hot_used", true);
    arm_ms = get_int("nvn", "mirror_arm_ms", 3);
    int64_t p = get_int("nvn", "pool_mirror_pressure_percent", 85);
    // The percentage ends up in 0..100, and 0 turns the pressure test in mirror_chunk off. A
    // setting of -5 gives 0, 85 stays 85 and 250 gives 100.
    pressure = int32_t(p < 1 ? 0 : std::min<int64_t>(p, 100));
}

// The object is allocated once and never deleted, so references into it, such as the one the
// gauges capture, stay valid through program exit.
MirrorGlobals& mirror_globals() {
    static MirrorGlobals* g = new MirrorGlobals;
    return *g;
}

const MirrorSettings& mirror_settings() {
    MirrorGlobals& g = mirror_globals();
    // Settings are read on first use and kept. reset_mirror_settings_for_test destroys the object,
    // so a reference returned earlier must not be held across that call.
    if (!g.settings) g.settings = std::make_unique<MirrorSettings>();
    return *g.settings;
}

MirrorCounters& mirror_counters() {
    return mirror_globals().counters;
}

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunkPages = nvn::kMirrorChunkPages;
constexpr uint64_t kMiB = 1ull << 20;
constexpr VkBufferUsageFlags kChunkUsage = 0x1FF;

// Slots 0 to 6 get a bit each and every higher slot shares bit 7, which keeps the result within
// the uint8_t request masks. Slot 3 gives 0x08 and slot 12 gives 0x80.
uint32_t hot_bit(uint32_t slot) {
    return 1u << std::min<uint32_t>(slot, 7);
}

void count_not_eligible(MirrorBindKind kind, int reason) {
    MirrorCounters& c = mirror_counters();
    // The kind is masked here to stay inside its table, but the reason is used as an index
    // unchecked, so callers must pass one that the not_eligible table has room for.
    c.binds_not_eligible[kind & 3] += 1;
    c.not_eligible[reason] += 1;
}

// Picks the byte cap and the text that explains it in the log. The first matching rule wins: an
// explicit setting, then the device type, then the heap size.
const char* cap_reason(uint64_t* cap, uint64_t* heap) {
    gfx::Device* d = gpu_device();
    *heap = d ? gfx::largest_vram_heap() : 0;
    // A setting that is present overrides even the integrated GPU rule. Zero or a negative number
    // gives a cap of 0, which means no copies at all.
    if (has_setting("nvn", "pool_mirror_mb")) {
        const int64_t mb = get_int("nvn", "pool_mirror_mb", 0);
        *cap = mb > 0 ? uint64_t(mb) * kMiB : 0;
        return "[nvn] pool_mirror_mb";
    }
    const uint32_t type = d ? d->properties.deviceType : 0;
    if (!d || type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        *cap = 0;
        return "integrated GPU (shares system memory)";
    }
    if (*heap < (4ull << 30)) {
        *cap = 0;
        return "under 4 GiB of video memory";
    }
    // Heaps from 4 GiB up to just under 8 GiB give a quarter, so 6 GiB yields 1536 MiB. At 8 GiB
    // the quarter would be 2048 MiB, which is where the fixed cap takes over without a jump.
    if (*heap < (8ull << 30)) {
        *cap = *heap / 4;
        return "a quarter of the video memory";
    }
    *cap = 2048 * kMiB;
    return "2048 MiB";
}

uint32_t idle_setting_ms(const char* key, uint32_t auto_s) {
    // "auto" or empty text uses the built-in seconds only when the limits are scaled, and
    // otherwise gives 0, which callers treat as off.
    const std::string text = get_string("nvn", key, "auto");
    int64_t s =
        (text == "auto" || text.empty()) ? (gfx::limits_scaled() ? auto_s : 0) : get_int("nvn", key, 0);
    // The ceiling is one day, so the result in milliseconds is at most 86,400,000 and fits the
    // 32-bit return value.
    s = std::clamp<int64_t>(s, 0, 86400);
    return uint32_t(s * 1000);
}

} // namespace

// ---- small page tests -------------------------------------------------------------------

bool page_valid(const ww::WatchRegion* r, uint64_t page) {
    // Each word holds 64 pages, so page 130 is bit 2 of word 2. A missing region or a page past
    // its end counts as not valid, which sends the caller to the pool instead of the copy.
    return r && page < r->pages && (r->valid[page >> 6].load(std::memory_order_acquire) >> (page & 63) & 1);
}

void clear_valid_pages(ww::WatchRegion* r, uint64_t first, uint64_t count) {
    if (!r || first >= r->pages || count == 0) return;
    // The count is cut at the end of the region: with 100 pages, clearing 20 from page 90 touches
    // only 90 to 99.
    ww::set_bit_range(r->valid.get(), first, std::min(count, r->pages - first), false);
}

bool page_banned(const ww::WatchRegion* r, uint64_t page) {
    // Here a missing region or an outside page answers true, the opposite of page_valid, so that
    // an untracked page is never taken for one that can be copied.
    return !r || page >= r->pages || (r->ban[page >> 6].load(std::memory_order_acquire) >> (page & 63) & 1);
}

bool page_armed(const ww::WatchRegion* r, uint64_t page) {
    return r && page < r->pages && (r->armed[page >> 6].load(std::memory_order_acquire) >> (page & 63) & 1);
}

bool compute_result_at(const PoolMirror* m, uint64_t page) {
    // The bit vector's own size is the bound, so a page it does not cover simply has no compute
    // result.
    if (page / 64 >= m->compute_out.size()) return false;
    return std::atomic_ref<const uint64_t>(m->compute_out[page / 64]).load(std::memory_order_acquire) >>
               (page & 63) &
           1;
}

bool any_compute_result(const PoolMirror* m, uint64_t first, uint64_t end) {
    if (!m || first >= end) return false;
    // Whole words are tested, so the answer is coarse: asking for pages 70 to 79 also reports a
    // result on any page from 64 to 127. Use compute_result_at when the exact page matters.
    for (uint64_t w = first / 64; w <= (end - 1) / 64 && w < m->compute_out.size(); ++w)
        if (std::atomic_ref<const uint64_t>(m->compute_out[w]).load(std::memory_order_acquire)) return true;
    return false;
}

bool page_hot(const PoolMirror* m, uint64_t page) {
    // The page stays hot until the present count reaches the stored value, so a stored 0 means not
    // hot. The index is not checked; the caller must have bounded the page by m->pages.
    return present_count() < m->hot_until[page];
}

// Decides whether a range can be read from the copy. The quick path wants every page valid;
// otherwise each page must be valid or queued. Pages 4, 5, 6 as valid, queued, valid pass, but one
// page that is neither fails the whole range. The caller must ensure first <= last.
bool serve_test(const PoolMirror* m, uint64_t first, uint64_t last) {
    const ww::WatchRegion* r = m->watch;
    if (r && last < r->pages && ww::all_bits_in_range(r->valid.get(), first, last - first + 1)) return true;
    // With nothing queued, the page that failed the valid test cannot be excused, so the
    // page-by-page loop is skipped.
    if (m->queued_list.empty()) return false;
    for (uint64_t p = first; p <= last; ++p)
        if (!page_valid(r, p) && !bit_at(m->queued, p)) return false;
    // Held compute output lives in shadow buffers, never in a mirror chunk: pages holding it
    // are never current in the copy.
    return true;
}

// ---- cap, settings ----------------------------------------------------------------------

uint64_t pool_mirror_cap() {
    MirrorGlobals& g = mirror_globals();
    if (g.cap_read) return g.cap;
    // The flag is set even when the cap comes out as 0, so the settings and the device are looked
    // at once and the line is logged once, until the settings are reset.
    g.cap_read = true;
    uint64_t heap = 0;
    const char* why = cap_reason(&g.cap, &heap);
    log_message(LOG_INFO, "nvn.pool", "pool copies: cap %llu MiB (%s; largest device-local heap %llu MiB)%s",
                (unsigned long long)(g.cap / kMiB), why, (unsigned long long)(heap / kMiB),
                g.cap ? "" : ": no device-local copies");
    return g.cap;
}

bool mirror_enabled_now() {
    return mirror_globals().enabled_now;
}

uint32_t evict_idle_ms() {
    MirrorGlobals& g = mirror_globals();
    // A negative value means not read yet. It cannot be 0, because 0 is a real result that
    // switches idle eviction off in mirror_chunk.
    if (g.evict_ms < 0) g.evict_ms = idle_setting_ms("pool_mirror_evict_idle_s", 30);
    return uint32_t(g.evict_ms);
}

uint32_t trim_idle_ms() {
    MirrorGlobals& g = mirror_globals();
    if (g.trim_ms < 0) {
        g.trim_ms = idle_setting_ms("pool_mirror_trim_idle_s", 120);
        log_message(LOG_INFO, "nvn.pool",
                    "pool copies: idle chunks given back after %u s under pressure, %u s always ([nvn] "
                    "pool_mirror_evict_idle_s, pool_mirror_trim_idle_s%s)",
                    evict_idle_ms() / 1000, uint32_t(g.trim_ms) / 1000,
                    gfx::limits_scaled() ? "; limits scaled" : "");
    }
    return uint32_t(g.trim_ms);
}

int32_t mirror_vram_percent() {
    MirrorGlobals& g = mirror_globals();
    // An installed source replaces the device's own figure entirely. Setting it back to null
    // restores the device query.
    return g.percent_source ? g.percent_source() : gfx::vram_used_percent();
}

void set_mirror_vram_percent_source(int32_t (*fn)()) {
    mirror_globals().percent_source = fn;
}

// Forgets cached settings, throttle times, eviction credit and the log-once flags, so the next use
// reads the configuration again. Existing mirrors, their chunks and enabled_now are left as they
// are.
void reset_mirror_settings_for_test() {
    MirrorGlobals& g = mirror_globals();
    g.settings.reset();
    g.cap_read = false;
    g.evict_ms = g.trim_ms = -1;
    g.budget_logged = g.chunk_fail_logged = g.pressure_logged = false;
    g.credit = 0;
    g.last_evict_ms = g.last_trim_ms = g.last_idle_ms = 0;
    g.last_census_present = 0;
}

// ---- records ----------------------------------------------------------------------------

void PoolMirror::chunk_given_back(uint64_t first, uint64_t end) {
    // The copy is gone: its pages are neither current nor queued any more.
    clear_valid_pages(watch, first, end - first);
    // The end is exclusive. Clearing copy_present as well makes a later miss on these pages count
    // as never copied instead of as stale.
    for (uint64_t p = first; p < end; ++p) {
        clear_bit(queued, p);
        clear_bit(bound_from_copy, p);
        copy_present[p] = 0;
    }
}

void PoolMirror::release() {
    MirrorGlobals& g = mirror_globals();
    {
        // One lock covers both the watched list and the GPU range list, so the mirror leaves the
        // two together and no holder of the lock finds a range whose owner has already been
        // unlisted.
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        g.watched.erase(std::remove(g.watched.begin(), g.watched.end(), this), g.watched.end());
        std::vector<size_t> mine;
        auto& list = gpu_ranges();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].owner == this) {
                // The retained amount is zeroed before the range is dropped. Indices are gathered
                // first and removed in one call, because erasing inside the loop would shift the
                // entries still to be visited.
                list[i].retained = 0;
                mine.push_back(i);
            }
        if (!mine.empty()) drop_pool_ranges(mine);
    }
    g.mirrors.erase(std::remove(g.mirrors.begin(), g.mirrors.end(), this), g.mirrors.end());
    // The pointer is nulled as the region is released, and clear_valid_pages accepts null, so
    // nothing run by the base release can reach the old region through it. The base call must stay
    // last because it frees this object.
    if (watch) ww::release_watch_region(std::exchange(watch, nullptr));
    nvn::MirrorRecord::release(); // frees the chunks and this record
}

PoolMirror* mirror_of(nvn::PoolGpu* plan) {
    return plan ? static_cast<PoolMirror*>(plan->mirror) : nullptr;
}

void request_draw_barrier() {
    mirror_globals().barrier_requested = true;
}

bool take_draw_barrier_request() {
    // Reading the request also clears it, so several requests made before one take lead to a
    // single barrier.
    return std::exchange(mirror_globals().barrier_requested, false);
}

size_t mirror_count() {
    return mirror_globals().mirrors.size();
}

void release_all_mirrors() {
    MirrorGlobals& g = mirror_globals();
    // release() removes the mirror from this list, so the loop takes the back element until none
    // is left; an iterator would be invalidated.
    while (!g.mirrors.empty()) {
        PoolMirror* m = g.mirrors.back();
        // The plan's pointer is cleared before the record is freed, otherwise mirror_of would
        // return freed memory. The side stays as decided, so ensure_mirror can build a new mirror
        // for that plan later.
        if (m->pool) m->pool->mirror = nullptr;
        m->release();
    }
    g.enabled_now = false;
}

namespace {

void on_guard_fault(uint64_t page) {
    // The argument is used as the start of a range one page long. This is installed once as the
    // write-fault callback, so touching a guarded page brings the held output back first.
    fetch_held_output(page, kPage, true);
}

bool served_by_copy(const nvn::PoolGpu* plan) {
    for (const nvn::PoolChunk& c : plan->chunks)
        if (c.copy_buffer.buffer) return true;
    for (const nvn::PoolChunk& c : plan->span_chunks)
        if (c.copy_buffer.buffer) return true;
    return false;
}

// The decision is kept per plan. kNever is final for ensure_mirror, while kUndecided lets a later
// call try again.
enum MirrorSide : uint8_t { kUndecided = 0, kMirrored = 1, kNever = 2 };

} // namespace

PoolMirror* ensure_mirror(nvn::PoolGpu* plan, MemoryPool* pool) {
    if (!plan) return nullptr;
    const MirrorSettings& s = mirror_settings();
    // This comes before the existing mirror is returned, so a plan with a copy buffer gets no
    // mirror even if one was made earlier. With for_fast on, the chunk scan is skipped as long as
    // no copies exist anywhere.
    if ((!s.for_fast || nvn::copies_exist()) && served_by_copy(plan)) return nullptr;
    if (plan->mirror) return static_cast<PoolMirror*>(plan->mirror);
    if (plan->mirror_side == kNever) return nullptr;
    // These properties rule the pool out for good, so the answer is stored and later binds stop at
    // the kNever test.
    if (!pool || pool->is_virtual || pool->shader_code || pool->finalized.load(std::memory_order_acquire) ||
        plan->failed || !plan->private_view) {
        plan->mirror_side = kNever;
        return nullptr;
    }
    // A cap refusal leaves the side undecided, unlike the tests above, so the pool can still get a
    // mirror once there is room.
    if (pool_mirror_cap() == 0 || !nvn::allow_pool_copy(nvn::mirror_new_cap())) return nullptr;
    plan->mirror_side = kNever; // decided: a failure below is not retried
    ww::WatchRegion* region = ww::watch_writes(plan->base, plan->span, "pool mirror / lazy compute");
    if (!region) {
        log_message(LOG_INFO, "nvn.pool",
                    "pool %p (%llu KiB) gets no device-local copy: its writes cannot be tracked (not in the "
                    "heap's primary view)",
                    (void*)plan->base, (unsigned long long)(plan->span / 1024));
        return nullptr;
    }
    auto* m = new PoolMirror;
    m->resize(plan->span / kPage);
    // Rounded up, so 65 pages take two words.
    const uint64_t words = (m->pages + 63) / 64;
    for (auto* bits : {&m->wanted, &m->gpu_written, &m->queued, &m->bound_from_copy, &m->compute_guard})
        bits->assign(words, 0);
    m->hot_request.assign(m->pages, 0);
    m->rewrite_count.assign(m->pages, 0);
    m->hot_level.assign(m->pages, 0);
    m->copy_present.assign(m->pages, 0);
    m->hot_until.assign(m->pages, 0);
    m->pool = plan;
    m->watch = region;
    m->pool_flags = pool->flags;
    m->pool_bytes = plan->span;
    MirrorGlobals& g = mirror_globals();
    {
        // The same mutex guards removal in release(), so a holder of the lock sees a steady list.
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        g.watched.push_back(m);
    }
    static std::once_flag once;
    std::call_once(once, [] { ww::set_write_fault_callback(on_guard_fault); });
    log_message(LOG_INFO, "nvn.pool",
                "pool %p: device-local copy (%llu KiB in %zu chunks made on demand, pool flags 0x%x, %s)",
                (void*)plan->base, (unsigned long long)(plan->span / 1024), m->chunks.size(), m->pool_flags,
                "writes tracked");
    // The mirror is attached to the plan only after its arrays and write tracking are in place.
    // The watch is the one step that can refuse, and it comes before anything is allocated here.
    plan->mirror = m;
    plan->mirror_side = kMirrored;
    g.mirrors.push_back(m);
    nvn::add_mirror_record(m);
    nvn::register_mirror_gauges();
    static std::once_flag gauges;
    std::call_once(gauges, [] {
        MirrorCounters& c = mirror_counters();
        register_gauge("nvn.mirror.dev_binds", [&c] { return c.dev_binds.load(); });
        register_gauge("nvn.mirror.host_binds", [&c] { return c.host_binds.load(); });
        register_gauge("nvn.mirror.hot_pages", [&c] { return int64_t(c.hot_pages.load()); });
    });
    return m;
}

// ---- chunks -----------------------------------------------------------------------------

VkBuffer mirror_chunk(PoolMirror* m, uint64_t page) {
    MirrorGlobals& g = mirror_globals();
    const uint64_t i = page / kChunkPages;
    if (!m || i >= m->chunks.size()) return VK_NULL_HANDLE;
    nvn::MirrorChunk& c = m->chunks[i];
    // The stamp is renewed on each lookup, before the buffer is checked, so a chunk in regular use
    // does not look idle to eviction.
    c.last_use_ms = g.clock_ms;
    if (c.buffer.buffer) return c.buffer.buffer;
    // The last chunk may be short: with 64 MiB chunks, a 100 MiB pool has a second chunk of 36
    // MiB.
    const uint64_t w = std::min(m->pool_bytes - i * kMirrorChunkBytes, kMirrorChunkBytes);
    const uint32_t evict = evict_idle_ms();
    const uint64_t cap = pool_mirror_cap();
    // Both eviction paths below share this limit of one attempt per 250 ms. After an attempt at
    // 1000, a call at 1249 is held back and one at 1250 is not. A stored 0 means no attempt yet.
    auto throttled = [&] { return g.last_evict_ms != 0 && g.clock_ms - g.last_evict_ms <= 249; };
    if (nvn::mirror_bytes() + w > cap && evict && !throttled()) {
        g.last_evict_ms = g.clock_ms;
        nvn::mirror_evict_idle(w, std::min<uint32_t>(evict, 10000), "over the cap");
    }
    // Tested again because eviction may have been skipped or may have freed less than was needed.
    if (nvn::mirror_bytes() + w > cap) {
        if (!std::exchange(g.budget_logged, true))
            log_message(LOG_INFO, "nvn.pool",
                        "pool copies: the budget is used up (%llu MiB): further chunks stay in the pools",
                        (unsigned long long)(nvn::mirror_bytes() / kMiB));
        return VK_NULL_HANDLE;
    }
    const int32_t p = mirror_settings().pressure;
    if (p > 0) {
        const int32_t pct = mirror_vram_percent();
        // Under pressure a new chunk has to be paid for with memory freed from idle ones. Eviction
        // runs only from the threshold up to 91 percent, and only while the credit does not cover
        // this chunk.
        if (pct >= p && pct <= 91 && evict && g.credit < w && !throttled()) {
            g.last_evict_ms = g.clock_ms;
            const uint64_t got =
                nvn::mirror_evict_idle(64 * kMiB, std::min<uint32_t>(evict, 10000), "for a new chunk");
            // Unspent credit carries over to later chunks but is held to 128 MiB, so one large
            // eviction cannot pay for a long run of new ones.
            g.credit = std::min<uint64_t>(g.credit + got, 128 * kMiB);
        }
        // With a threshold of 85, usage at 88 percent and no credit, a 64 MiB chunk is refused
        // unless eviction frees 64 MiB; then it passes and the credit returns to 0. Above 91
        // percent credit does not help.
        if (pct >= p && (evict == 0 || pct > 91 || g.credit < w)) {
            if (!std::exchange(g.pressure_logged, true))
                log_message(LOG_INFO, "nvn.pool",
                            "pool copies: video memory at %d%% of the budget (over %lld%%): new chunks stay "
                            "in the pools ([nvn] pool_mirror_pressure_percent; %llu MiB of copies)",
                            pct, (long long)p, (unsigned long long)(nvn::mirror_bytes() / kMiB));
            return VK_NULL_HANDLE;
        }
        if (pct >= p) g.credit -= w;
        // Reaching this point means the chunk passed the pressure test, so the next refusal is
        // logged again.
        g.pressure_logged = false;
    }
    if (!nvn::allow_pool_copy(nvn::mirror_chunks_cap())) return VK_NULL_HANDLE;
    // Spares serve full-size chunks only. The room passed on cannot wrap below zero, because bytes
    // plus this chunk were just checked against the cap.
    if (w == kMirrorChunkBytes) {
        gfx::Buffer spare = nvn::prepare_spare_mirror(cap - nvn::mirror_bytes() - w);
        if (spare.buffer) {
            c.buffer = spare;
            nvn::add_mirror_bytes(int64_t(spare.size));
            g.chunks_made.fetch_add(spare.size, std::memory_order_relaxed);
            return c.buffer.buffer;
        }
    }
    gfx::Device* d = gpu_device();
    if (!d ||
        gfx::alloc_buffer(*d, w, kChunkUsage, gfx::BUFFER_DEVICE_LOCAL, c.buffer, "nvn pool mirror") != 0) {
        // The record is emptied after a failed allocation, so the early return above does not take
        // it for a finished chunk and the next call tries again.
        c.buffer = gfx::Buffer{};
        if (!std::exchange(g.chunk_fail_logged, true))
            log_message(LOG_WARN, "nvn.pool",
                        "a device-local chunk of %llu MiB could not be made: those pages stay in the pool",
                        (unsigned long long)(w / kMiB));
        return VK_NULL_HANDLE;
    }
    nvn::add_mirror_bytes(int64_t(w));
    g.chunks_made.fetch_add(w, std::memory_order_relaxed);
    return c.buffer.buffer;
}

// Finds the pool-side buffer for a page and a base to subtract from pool offsets. If a chunk
// starts at pool offset 128 MiB and sits 4 KiB into its buffer, base is 128 MiB - 4 KiB, and pool
// offset 128 MiB + 8 KiB becomes buffer offset 12 KiB. For a chunk at offset 0 the base wraps, and
// the later subtraction wraps it back.
VkBuffer mirror_source(PoolMirror* m, uint64_t page, uint64_t* base) {
    nvn::PoolGpu* plan = m ? m->pool : nullptr;
    if (!plan || !plan->chunk_size) return VK_NULL_HANDLE;
    const uint64_t i = page * kPage / plan->chunk_size;
    if (i >= plan->chunks.size()) return VK_NULL_HANDLE;
    // The import's own resolution: import on first use, the copy fall-back, its refresh.
    const nvn::BufRef r = nvn::buffer_at(plan->base + i * plan->chunk_size, 1);
    // Read the chunk only after the buffer_at call above, since that call may import it on first
    // use.
    nvn::PoolChunk& c = plan->chunks[i];
    if (!r.covers || (c.import_failed && !c.copy_buffer.buffer)) return VK_NULL_HANDLE;
    if (!c.buffer) return VK_NULL_HANDLE;
    *base = c.offset - c.buffer_offset;
    return c.buffer;
}

// ---- binds ------------------------------------------------------------------------------

namespace {

// One address lookup in full: the ordinary buffer reference, which binds fall back to, and the
// pool, plan and offset the mirror needs. Callers test pool, plan and ref.covers before they trust
// the offset.
struct Resolved {
    nvn::BufRef ref;
    MemoryPool* pool = nullptr;
    nvn::PoolGpu* plan = nullptr;
    uint64_t offset = 0;
};

Resolved resolve(uint64_t address, uint64_t size) {
    Resolved r;
    r.ref = nvn::buffer_at(address, size, &r.pool, &r.plan, &r.offset);
    return r;
}

void record_miss(PoolMirror* m, uint64_t first, uint64_t last, MirrorBindKind kind) {
    MirrorGlobals& g = mirror_globals();
    MirrorCounters& c = g.counters;
    const MirrorSettings& s = mirror_settings();
    c.binds_pool[kind] += 1;
    uint64_t p = first;
    // The reason is charged to the first page that is not valid. The search stops at the last
    // page, so p is in range even if all of them are valid.
    while (p < last && page_valid(m->watch, p))
        ++p;
    int reason;
    // The order sets the priority: banned, hot, compute result, then copied before, then never
    // copied. For a page copied before, a GPU write (6) outranks a copy already wanted (1), and 5
    // covers the rest.
    if (page_banned(m->watch, p))
        reason = 3;
    else if (page_hot(m, p))
        reason = 2;
    else if (compute_result_at(m, p))
        reason = 4;
    else if (m->copy_present[p])
        reason = bit_at(m->gpu_written, p) ? 6 : bit_at(m->wanted, p) ? 1 : 5;
    else
        reason = 0;
    // Seven reasons are stored per kind in one flat table, so kind 2 with reason 4 is entry 18.
    c.host_reason[kind * 7 + reason] += 1;
    const uint8_t b = uint8_t(hot_bit(g.slot));
    // The whole range is asked for, not just the page that failed, so that a later copy can
    // satisfy the complete bind.
    for (uint64_t q = first; q <= last; ++q) {
        if (s.hot_copy) {
            // A page joins the list only when its mask was empty, which keeps it from being listed
            // again while requests are pending.
            if (m->hot_request[q] == 0) m->hot_list.push_back(uint32_t(q));
            m->hot_request[q] |= b;
        }
        set_bit(m->wanted, q);
    }
    m->has_wanted = true;
    c.host_binds.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// Returns the copy's buffer if it can stand in for the range, and otherwise the pool's own
// reference, so each early exit still gives the caller something to bind. A miss also asks for the
// pages to be copied.
nvn::BufRef mirror_buffer_at(uint64_t address, uint64_t size, MirrorBindKind kind) {
    const Resolved r = resolve(address, size);
    MirrorGlobals& g = mirror_globals();
    if (!g.enabled_now) return r.ref;
    kind = MirrorBindKind(kind & 3);
    if (size == 0 || !r.pool || !r.plan || !r.ref.covers) return count_not_eligible(kind, 4), r.ref;
    // Both page numbers are inclusive: offset 0x1F00 with size 0x200 covers pages 1 and 2. Size 0
    // was turned away above, as the subtraction would go wrong for it.
    const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
    if (last - first + 1 > kChunkPages) return count_not_eligible(kind, 5), r.ref;
    PoolMirror* m = ensure_mirror(r.plan, r.pool);
    if (!m || last >= m->pages) return count_not_eligible(kind, 6), r.ref;
    // Each chunk is a separate VkBuffer, so one bind cannot span two of them.
    if (first / kChunkPages != last / kChunkPages) return count_not_eligible(kind, 7), r.ref;
    // The chunk is made before the copy is known to be current, so a range that misses now has a
    // destination when it is filled.
    const VkBuffer chunk = mirror_chunk(m, first);
    if (!chunk) return count_not_eligible(kind, 8), r.ref;
    if (!serve_test(m, first, last)) {
        record_miss(m, first, last, kind);
        return r.ref;
    }
    const uint64_t ci = first / kChunkPages;
    // The mask works as a remainder because the chunk size is a power of two.
    const uint64_t in_chunk = r.offset & (kMirrorChunkBytes - 1);
    nvn::BufRef out;
    out.buffer = chunk;
    out.offset = in_chunk;
    // Reach ends at the chunk or the pool, whichever comes first. In a 100 MiB pool, offset 70 MiB
    // lies 6 MiB into the 36 MiB second chunk, leaving 30 MiB.
    out.reachable = std::min(m->pool_bytes - ci * kMirrorChunkBytes, kMirrorChunkBytes) - in_chunk;
    out.covers = true;
    const MirrorSettings& s = mirror_settings();
    bool unsure = false;
    for (uint64_t p = first; p <= last; ++p) {
        set_bit(m->bound_from_copy, p);
        // The slot is added only to pages that already have a request; a served page does not
        // start one. A page that is queued but not yet valid marks the bind as unsure.
        if (s.hot_copy && m->hot_request[p]) m->hot_request[p] |= uint8_t(hot_bit(g.slot));
        unsure = unsure || !page_valid(m->watch, p);
    }
    if (s.hot_copy && !s.read_lean && unsure) g.counters.hot_copy_binds += 1;
    g.counters.dev_binds.fetch_add(1, std::memory_order_relaxed);
    g.counters.binds_mirror[kind] += 1;
    return out;
}

// Unlike mirror_buffer_at, this returns the chunk even when its contents are stale and reports
// that in current. It records no miss and requests no copy, so the caller must check the flag
// before reading.
MirrorRef mirror_chunk_at(uint64_t address, uint64_t size) {
    MirrorRef out;
    MirrorGlobals& g = mirror_globals();
    if (size == 0 || !g.enabled_now) return out;
    const Resolved r = resolve(address, size);
    if (!r.pool || !r.plan || !r.ref.covers) return out;
    const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
    if (last - first + 1 > kChunkPages) return out;
    PoolMirror* m = ensure_mirror(r.plan, r.pool);
    if (!m || first / kChunkPages != last / kChunkPages || last >= m->pages) return out;
    const VkBuffer chunk = mirror_chunk(m, first);
    if (!chunk) return out;
    const uint64_t ci = first / kChunkPages;
    out.buffer = chunk;
    out.offset = r.offset & (kMirrorChunkBytes - 1);
    out.current = serve_test(m, first, last);
    out.reachable = std::min(m->pool_bytes - ci * kMirrorChunkBytes, kMirrorChunkBytes) - out.offset;
    return out;
}

bool mirror_serves_range(uint64_t address, uint64_t size) {
    if (size == 0 || !compute_out_lazy_on() || !mirror_globals().enabled_now) return false;
    const Resolved r = resolve(address, size);
    if (!r.pool || !r.plan || !r.ref.covers || r.ref.reachable < size) return false;
    const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
    // mirror_of only looks up, so this query creates neither a mirror nor a chunk.
    PoolMirror* m = mirror_of(r.plan);
    if (!m || last >= m->pages || last - first + 1 > kChunkPages || first / kChunkPages != last / kChunkPages)
        return false;
    if (!m->chunks[first / kChunkPages].buffer.buffer) return false;
    // Held output never reaches a mirror chunk: its pages are never current there.
    if (!serve_test(m, first, last)) return false;
    for (uint64_t page = first; page <= last; ++page)
        if (compute_result_at(m, page)) return false;
    return true;
}

// ---- probes -----------------------------------------------------------------------------

bool range_is_cpu_hot(uint64_t address, uint64_t size) {
    if (size == 0 || !mirror_globals().enabled_now) return false;
    const Resolved r = resolve(address, size);
    if (!r.pool || !r.plan || !r.ref.covers) return false;
    PoolMirror* m = mirror_of(r.plan);
    const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
    if (!m || last >= m->pages) return false;
    const uint32_t now = present_count();
    for (uint64_t p = first; p <= last; ++p)
        if (!page_valid(m->watch, p) && now < m->hot_until[p]) return true;
    return false;
}

void count_storage_bind(uint64_t address, uint64_t size, bool is_vertex_stage) {
    const Resolved r = resolve(address, size);
    // Class 2 means no usable mirror, 1 a mirror with at least one page neither valid nor queued,
    // and 0 a range the copy can serve. The test follows serve_test but does no bind; it can still
    // create the mirror through ensure_mirror.
    int cls = 2;
    if (r.pool && r.plan && r.ref.covers && size > 0 && mirror_globals().enabled_now) {
        const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
        PoolMirror* m = last - first + 1 <= kChunkPages ? ensure_mirror(r.plan, r.pool) : nullptr;
        if (m && first / kChunkPages == last / kChunkPages && last < m->pages) {
            const ww::WatchRegion* w = m->watch;
            bool all_valid = w && last < w->pages, all_known = true;
            for (uint64_t p = first; p <= last; ++p) {
                const bool v = page_valid(w, p);
                all_valid = all_valid && v;
                all_known = all_known && (v || bit_at(m->queued, p));
            }
            cls = all_valid ? 0 : m->queued_list.empty() ? 1 : all_known ? 0 : 1;
        }
    }
    MirrorCounters& c = mirror_counters();
    const int row = is_vertex_stage ? 0 : 1;
    c.storage_binds[row][cls] += 1;
    c.storage_bytes[row][cls] += int64_t(size);
}

// Makes the pages of a held result fault on access, so that on_guard_fault can fetch it. The
// per-page flags are set only once arming and guarding have both worked; a false return leaves
// them untouched.
bool guard_held_pages(uint64_t address, uint64_t size) {
    if (size == 0) return false;
    const PoolHit hit = pool_lookup(address);
    nvn::PoolGpu* plan = hit.pool ? hit.pool->gpu : nullptr;
    PoolMirror* m = mirror_of(plan);
    if (!m || !m->watch) return false;
    const uint64_t host = hit.pool->storage + hit.offset;
    if (host < plan->base || host - plan->base >= plan->span) return false;
    const uint64_t first = (host - plan->base) / kPage;
    const uint64_t last = std::min((host - plan->base + size - 1) / kPage, m->watch->pages - 1);
    ww::WatchRegion* w = m->watch;
    // Guard pages must be armed first; arming marks them valid, which the copy is not.
    for (uint64_t p = first; p <= last;) {
        if (page_armed(w, p)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        // Unarmed pages are armed in runs. For pages 10 to 14 with 12 already armed, that is one
        // call for 10 and 11 and one for 13 and 14.
        while (q <= last && !page_armed(w, q))
            ++q;
        if (!ww::ww_arm_pages(w, p, q - p)) return false;
        clear_valid_pages(w, p, q - p);
        p = q;
    }
    if (!ww::guard_pages(w, first, last - first + 1)) return false;
    set_page_bits(m->compute_guard.data(), first, last, true);
    for (uint64_t p = first; p <= last; ++p)
        set_bit(m->gpu_written, p);
    return true;
}

// ---- arming and fills -------------------------------------------------------------------

bool arm_budget_left() {
    MirrorGlobals& g = mirror_globals();
    const int64_t ms = mirror_settings().arm_ms;
    // A setting of 0 or less removes the limit; 3 allows 3,000,000 ns. The time is tested before
    // arming, so a single long call can run past the budget and only the next one is put off.
    if (ms <= 0 || g.arm_ns < uint64_t(ms) * 1000000) return true;
    g.counters.arms_put_off.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool arm_pages_timed(ww::WatchRegion* region, uint64_t first, uint64_t count) {
    const uint64_t t0 = now_ns();
    const bool ok = ww::ww_arm_pages(region, first, count);
    // The time is charged whether or not arming worked, since a failed attempt costs time too.
    mirror_globals().arm_ns += now_ns() - t0;
    return ok;
}

void arm_result_pages(uint64_t address, uint64_t size) {
    // The result went back into the pool, not into a mirror chunk: the copy of those pages is
    // stale until the next wanted copy.
    const PoolHit hit = size ? pool_lookup(address) : PoolHit{};
    nvn::PoolGpu* plan = hit.pool ? hit.pool->gpu : nullptr;
    PoolMirror* m = mirror_of(plan);
    if (!m) return;
    const uint64_t host = hit.pool->storage + hit.offset;
    if (host < plan->base || host - plan->base >= plan->span) return;
    const uint64_t first = (host - plan->base) / kPage;
    const uint64_t last = std::min((host - plan->base + size - 1) / kPage, m->pages - 1);
    // Undoes the guard bookkeeping of guard_held_pages without arming anything. The pages stay
    // marked as GPU-written, so a later miss on a page copied before is counted under reason 6.
    for (uint64_t p = first; p <= last; ++p)
        set_bit(m->gpu_written, p);
    clear_valid_pages(m->watch, first, last - first + 1);
    set_page_bits(m->compute_guard.data(), first, last, false);
}

void mark_copied(PoolMirror* m, uint64_t first, uint64_t count) {
    uint32_t now = present_count();
    // A copy_present of 0 stands for no copy, so a copy made at present 0 is stored as 1.
    if (now == 0) now = 1;
    for (uint64_t p = first; p < first + count; ++p) {
        m->copy_present[p] = now;
        clear_bit(m->wanted, p);
    }
    m->copied_pages += count;
    nvn::add_mirror_copied(count * kPage);
}

void record_mirror_copies(VkCommandBuffer cmd, PoolMirror* m, std::vector<VkBufferCopy>& regions,
                          bool* barrier) {
    if (regions.empty()) return;
    // The flag lets several batches share one barrier: the first sets it and later ones skip it. A
    // null pointer means that no barrier is recorded here.
    if (barrier && !*barrier) {
        record_full_barrier(cmd);
        *barrier = true;
    }
    // Runs that lie in one 64 MiB chunk share a source and a destination.
    size_t at = 0;
    while (at < regions.size()) {
        const uint64_t ci = regions[at].srcOffset / kMirrorChunkBytes;
        size_t end = at;
        // Groups are built from neighbouring entries, so regions should arrive in offset order,
        // and none may cross a chunk. The end is found before any srcOffset is rewritten, because
        // afterwards it no longer tells the chunk.
        while (end < regions.size() && regions[end].srcOffset / kMirrorChunkBytes == ci)
            ++end;
        uint64_t base = 0;
        const VkBuffer src = mirror_source(m, regions[at].srcOffset / kPage, &base);
        if (src && ci < m->chunks.size() && m->chunks[ci].buffer.buffer) {
            for (size_t i = at; i < end; ++i)
                regions[i].srcOffset -= base;
            gfx::vk_entry_points.vkCmdCopyBuffer(cmd, src, m->chunks[ci].buffer.buffer, uint32_t(end - at),
                                                 regions.data() + at);
            note_buffer_op(src);
            note_buffer_op(m->chunks[ci].buffer.buffer);
        }
        at = end;
    }
    regions.clear();
}

// Tries to make the whole range current now and says why if it cannot. Reasons 1 to 5 mean there
// is no usable target or source, 6 and 7 a hot or banned page, 8 arming put off or failed, and 9 a
// page still not current at the end.
bool mirror_fill(VkCommandBuffer cmd, uint64_t address, uint64_t size, uint64_t* bytes, uint32_t* reason,
                 bool* barrier_recorded) {
    *bytes = 0;
    *reason = 0;
    MirrorGlobals& g = mirror_globals();
    if (size == 0 || !g.enabled_now) return *reason = 1, false;
    const Resolved r = resolve(address, size);
    PoolMirror* m = r.ref.covers ? mirror_of(r.plan) : nullptr;
    if (!m) return *reason = 2, false;
    const uint64_t first = r.offset / kPage, last = (r.offset + size - 1) / kPage;
    if (last >= m->pages || first / kChunkPages != last / kChunkPages || last - first + 1 > kChunkPages)
        return *reason = 3, false;
    if (!mirror_chunk(m, first)) return *reason = 4, false;
    uint64_t base = 0;
    if (!mirror_source(m, first, &base)) return *reason = 5, false;
    // This pass runs before anything is armed or copied, so a hot or banned page rejects the range
    // without a half-done fill.
    for (uint64_t p = first; p <= last; ++p) {
        if (page_valid(m->watch, p)) continue;
        if (page_hot(m, p)) return *reason = 6, false;
        if (page_banned(m->watch, p)) return *reason = 7, false;
    }
    std::vector<VkBufferCopy>& regions = g.copy_regions;
    regions.clear();
    for (uint64_t p = first; p <= last;) {
        if (page_valid(m->watch, p) || compute_result_at(m, p)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q <= last && !page_valid(m->watch, q) && !compute_result_at(m, q))
            ++q;
        // Arming comes before the copy is recorded, so a CPU write made after it is tracked and
        // can make the page stale again. The other order would leave a gap in which a write goes
        // unnoticed.
        if (!arm_budget_left() || !arm_pages_timed(m->watch, p, q - p)) {
            *reason = 8;
            // A run that cannot be armed is passed over and the later ones are still tried. The
            // call then returns false, but those copies are recorded and counted in bytes.
            p = q;
            continue;
        }
        mark_copied(m, p, q - p);
        for (uint64_t i = p; i < q; ++i)
            set_bit(m->bound_from_copy, i);
        // The source is an offset in the pool and the destination one in the chunk. With 64 MiB
        // chunks, page 16385 copies from 67,112,960 to 4096.
        regions.push_back({p * kPage, (p * kPage) & (kMirrorChunkBytes - 1), (q - p) * kPage});
        *bytes += (q - p) * kPage;
        p = q;
    }
    // Callers without a flag of their own share one in the globals, so fills that find it set add
    // no further barrier.
    record_mirror_copies(cmd, m, regions, barrier_recorded ? barrier_recorded : &g.fill_barrier_scratch);
    if (*reason) return false;
    const ww::WatchRegion* w = m->watch;
    bool current = true;
    // Pages with a compute result were left out of the copy, so they count here only if armed; all
    // others must be valid or queued.
    for (uint64_t p = first; p <= last && current; ++p)
        current = page_valid(w, p) || (!m->queued_list.empty() && bit_at(m->queued, p)) ||
                  (page_armed(w, p) && compute_result_at(m, p));
    if (!current) *reason = 9;
    return current;
}

void collect_set_bits(ww::WatchRegion* r, std::vector<uint32_t>& pages) {
    if (!r) return;
    for (uint64_t w = 0; w < r->words; ++w) {
        // The cheap load skips empty words. The exchange then takes and clears the bits in one
        // step, so a page marked at that moment shows up either now or in the next collection.
        if (r->written[w].load(std::memory_order_relaxed) == 0) continue;
        uint64_t bits = r->written[w].exchange(0, std::memory_order_acq_rel);
        while (bits) {
            const uint64_t p = w * 64 + uint64_t(__builtin_ctzll(bits));
            // Removes the lowest set bit, so 0b10100 in word 1 yields pages 66 and then 68.
            bits &= bits - 1;
            if (p < r->pages) pages.push_back(uint32_t(p));
        }
    }
}

bool collect_written_pages(ww::WatchRegion* r, std::vector<uint32_t>& pages) {
    // The flag is cleared before the words are scanned, so a write that raises it during the scan
    // triggers another collection. True means the flag was up, even if no page was added.
    if (!r || !r->written_flag.exchange(0, std::memory_order_acq_rel)) return false;
    collect_set_bits(r, pages);
    return true;
}

void set_mirror_allowed(bool allowed) {
    // Only stores the flag; the bind, probe and fill functions above test enabled_now instead.
    mirror_globals().allowed = allowed;
}

bool mirror_allowed() {
    return mirror_globals().allowed;
}

} // namespace zelk::nvn
