// Held compute output: the replay's guards and submission end, and the CPU's fetch over the
// write watch's guard pages.
#include "gfx/nvn/memory/compute_out.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/held_output.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

namespace zelk::nvn {
namespace ww = mem::ww;
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kEagerMax = 64 * 1024;
constexpr uint64_t kSlice = 5000000000ull;

struct Settings {
    bool lazy = compute_out_lazy_on();
    bool eager = get_bool("nvn", "compute_out_fault_eager", true);
};
const Settings& settings() {
    static const Settings s;
    return s;
}

// A pool with held output: the region its pages are armed in (its mirror's, or one of its
// own) and how often the CPU read its output.
struct LazyPool {
    ww::WatchRegion* region = nullptr;
    bool own = false;
    std::atomic<uint32_t> cpu_reads{0};
};
// Keyed by the pool's plan; guarded by compute_out_mutex.
std::unordered_map<nvn::PoolGpu*, LazyPool*>& lazy_pools() {
    static auto* m = new std::unordered_map<nvn::PoolGpu*, LazyPool*>;
    return *m;
}

struct Counters {
    std::atomic<uint64_t> submit_end_bytes{0}, other_bytes{0}, other_count{0};
    std::atomic<uint64_t> reason_bytes[kCbReasons]{}, reason_count[kCbReasons]{};
    std::atomic<uint64_t> touch_bytes{0}, touch_count{0}, invalidate_bytes{0}, invalidate_count{0};
    std::atomic<uint64_t> touch_us{0}, touch_us_max{0}, flushes{0};
    std::atomic<uint64_t> deferred{0}, eager{0}, arm_failed{0}, waits{0};
};
Counters& counters() {
    static Counters c;
    return c;
}

void count_reason(uint32_t reason, uint64_t bytes) {
    Counters& c = counters();
    const uint32_t r = reason < kCbReasons ? reason : 0;
    c.reason_bytes[r].fetch_add(bytes, std::memory_order_relaxed);
    c.reason_count[r].fetch_add(1, std::memory_order_relaxed);
    if (r == kCbSubmitEnd) {
        c.submit_end_bytes.fetch_add(bytes, std::memory_order_relaxed);
    } else {
        c.other_bytes.fetch_add(bytes, std::memory_order_relaxed);
        c.other_count.fetch_add(1, std::memory_order_relaxed);
    }
}

// Where a row's pages are: its pool's plan and the page span in that plan.
struct RowPages {
    nvn::PoolGpu* plan = nullptr;
    uint64_t host = 0, size = 0;  // the range in host memory
    uint64_t first = 0, last = 0; // pages in the plan, inclusive
};
RowPages pages_of(uint64_t address, uint64_t size) {
    RowPages r;
    const PoolHit hit = size ? pool_lookup(address) : PoolHit{};
    nvn::PoolGpu* plan = hit.pool ? hit.pool->gpu : nullptr;
    if (!plan) return r;
    const uint64_t host = hit.pool->storage + hit.offset;
    if (host < plan->base || host - plan->base >= plan->span) return r;
    r.plan = plan;
    r.host = host;
    r.size = std::min(size, plan->span - (host - plan->base));
    r.first = (host - plan->base) / kPage;
    r.last = std::min((host - plan->base + size - 1) / kPage, (plan->span - 1) / kPage);
    return r;
}

// The region a plan's pages are armed in, made on first need (caller holds compute_out_mutex).
LazyPool* lazy_pool(nvn::PoolGpu* plan, bool make) {
    auto& m = lazy_pools();
    auto it = m.find(plan);
    if (it != m.end()) return it->second;
    if (!make || !plan) return nullptr;
    auto* p = new LazyPool;
    if (PoolMirror* mirror = mirror_of(plan); mirror && mirror->watch) {
        p->region = mirror->watch;
    } else {
        p->region = ww::watch_writes(plan->base, plan->span, "lazy compute");
        p->own = p->region != nullptr;
    }
    m.emplace(plan, p);
    return p;
}

void host_barrier(VkCommandBuffer cmd) {
    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// One barrier, a copy per row, the barrier to host reads. Bytes recorded.
uint64_t record_copies(VkCommandBuffer cmd, const std::vector<GpuRange*>& rows) {
    uint64_t bytes = 0;
    bool first = true;
    for (GpuRange* e : rows) {
        if (!e->src_buffer || !e->dst_buffer) continue;
        if (first) full_barrier(cmd, "copy_barrier_in", 2000);
        first = false;
        const VkBufferCopy region{e->src_offset, e->dst_offset, e->size};
        gfx::vk_entry_points.vkCmdCopyBuffer(cmd, e->src_buffer, e->dst_buffer, 1, &region);
        bytes += e->size;
    }
    if (!first) host_barrier(cmd);
    return bytes;
}

bool overlaps_pages(const GpuRange& e, uint64_t first_page_address, uint64_t end_page_address) {
    return e.address < end_page_address && first_page_address < e.address + e.size;
}

// Pages of the plan's span [first, last] that no held row covers any more lose their guard
// (caller holds compute_out_mutex; the rows were already dropped).
void open_uncovered(const RowPages& rp, uint64_t address, uint64_t size) {
    LazyPool* p = lazy_pool(rp.plan, false);
    if (!p || !p->region || !p->own) return; // a mirror's pages are opened by the list itself
    const uint64_t begin = address & ~(kPage - 1), end = (address + size + kPage - 1) & ~(kPage - 1);
    for (uint64_t page = begin; page < end; page += kPage) {
        bool held = false;
        for (const GpuRange& e : gpu_ranges())
            if (e.retained && overlaps_pages(e, page, page + kPage)) held = true;
        if (!held && ww::page_is_guarded(page)) ww::release_guard_page(page);
    }
}

// Drops rows by index and opens the pages nobody holds (caller holds compute_out_mutex).
void drop_rows(const std::vector<size_t>& indexes) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (size_t i : indexes)
        ranges.emplace_back(gpu_ranges()[i].address, gpu_ranges()[i].size);
    drop_pool_ranges(indexes);
    for (const auto& [a, n] : ranges)
        open_uncovered(pages_of(a, n), a, n);
}

uint64_t own_submission(const ReplayState& rs) {
    if (!on_render_thread()) return 0;
    if (rs.frame && rs.frame->serial) return rs.frame->serial;
    GpuContext* g = gpu_ctx();
    return g ? g->last_ended : 0;
}

void on_guard_fault(uint64_t page) {
    fetch_held_output(page, kPage, true);
}

bool arm_row(const GpuRange& e) {
    const RowPages rp = pages_of(e.address, e.size);
    LazyPool* p = rp.plan ? lazy_pool(rp.plan, true) : nullptr;
    if (!p || !p->region) return false;
    if (!p->own) return guard_held_pages(e.address, e.size);
    const uint64_t first = (rp.host - p->region->base) / kPage;
    const uint64_t last = (rp.host + rp.size - 1 - p->region->base) / kPage;
    return arm_compute_out_pages(p->region, first, last - first + 1);
}

} // namespace

void install_compute_out() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The binding code below the replay calls back without the replay's state: the callback
        // runs on the render thread, which owns it.
        set_guard_compute_out([](uint64_t address, uint64_t size, bool mirror_ok, uint32_t reason) {
            guard_compute_out_replay(replay_state(), address, size, mirror_ok, reason);
        });
        set_fetch_held_output(out_fetch);
        if (!ww::write_fault_callback()) ww::set_write_fault_callback(on_guard_fault);
    });
}

bool compute_out_fault_eager_on() {
    return settings().eager;
}

bool serial_done(uint64_t serial) {
    if (serial == 0) return true;
    GpuContext* g = gpu_ctx();
    if (!g) return true;
    if (g->completed.load(std::memory_order_acquire) >= serial || completed_serial() >= serial) return true;
    want_serial(serial, false);
    return false;
}

bool arm_compute_out_pages(ww::WatchRegion* region, uint64_t first, uint64_t count) {
    if (!region || count == 0 || first >= region->pages || count > region->pages - first) return false;
    // Pages already guarded stay so; the rest are armed first (guarding needs armed pages).
    for (uint64_t p = first; p < first + count;) {
        if (ww::any_bit_in_range(region->guard.get(), p, 1) ||
            ww::any_bit_in_range(region->armed.get(), p, 1)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q < first + count && !ww::any_bit_in_range(region->guard.get(), q, 1) &&
               !ww::any_bit_in_range(region->armed.get(), q, 1))
            ++q;
        if (!ww::ww_arm_pages(region, p, q - p)) return false;
        p = q;
    }
    for (uint64_t p = first; p < first + count;) {
        if (ww::any_bit_in_range(region->guard.get(), p, 1)) {
            ++p;
            continue;
        }
        uint64_t q = p;
        while (q < first + count && !ww::any_bit_in_range(region->guard.get(), q, 1))
            ++q;
        if (!ww::guard_pages(region, p, q - p)) return false;
        p = q;
    }
    return true;
}

void guard_compute_out_range(ReplayState& rs, uint64_t address, uint64_t size, uint32_t reason) {
    if (size == 0 || gpu_ranges_count() == 0 || !overlaps_gpu_pools(address, size)) return;
    if (!rs.frame) return;
    end_pass(rs, false, "compute_out_guard", 2031);
    const uint64_t bytes = copy_back_compute_out(*rs.frame, address, size, "guard");
    if (bytes) {
        count_reason(reason, bytes);
        counters().flushes.fetch_add(1, std::memory_order_relaxed);
    }
}

void guard_compute_out_replay(ReplayState& rs, uint64_t address, uint64_t size, bool skip_if_mirror,
                              uint32_t reason) {
    if (!address) return;
    if (size == 0) size = 65536;
    if (skip_if_mirror && mirror_serves_range(address, size)) return;
    guard_compute_out_range(rs, address, size, reason);
}

void flush_compute_out(ReplayState& rs, uint32_t reason) {
    if (gpu_ranges_count() == 0) return;
    if (!rs.frame) return;
    end_pass(rs, false, "flush_compute_out", 2020);
    const uint64_t bytes = copy_back_compute_out(*rs.frame, 0, 0, "flush");
    if (bytes) {
        count_reason(reason, bytes);
        counters().flushes.fetch_add(1, std::memory_order_relaxed);
    }
}

void copy_back_for_texture(ReplayState& rs, Texture* texture) {
    if (!texture || gpu_ranges_count() == 0) return;
    if (!compute_out_lazy_on()) {
        flush_compute_out(rs, kCbTexture);
        return;
    }
    if (!texture->host_address || !texture->dirty.load(std::memory_order_acquire)) return;
    const uint64_t size = texture->storage_size ? texture->storage_size : 4096;
    if (!overlaps_gpu_pools(texture->host_address, size)) return;
    // An upload untiled on the CPU reads now: held output of finished work is fetched without a
    // fault (the upload may hold texture locks). One untiled on the GPU reads in order after
    // the copy-back recorded here.
    out_fetch_range(texture->host_address, size);
    guard_compute_out_range(rs, texture->host_address, size, kCbTexture);
}

void compute_out_submit_end(Frame& frame) {
    if (gpu_ranges_count() == 0 || !frame.cmd) return;
    const Settings& s = settings();
    Counters& c = counters();
    std::vector<GpuRange*> now;
    {
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        for (GpuRange& e : gpu_ranges()) {
            if (!e.active) continue;
            bool copy = true;
            if (s.lazy) {
                const RowPages rp = pages_of(e.address, e.size);
                LazyPool* p = rp.plan ? lazy_pool(rp.plan, true) : nullptr;
                const bool eager =
                    p && s.eager && e.size <= kEagerMax && p->cpu_reads.load(std::memory_order_relaxed) >= 2;
                if (eager) {
                    c.eager.fetch_add(1, std::memory_order_relaxed);
                } else if (p && p->region && (e.retained || arm_row(e))) {
                    // Deferred: the CPU's first touch of the pages brings the output back.
                    e.retained = 1;
                    e.active = 0;
                    e.write_serial = frame.serial;
                    e.copyback_serial = 0;
                    c.deferred.fetch_add(1, std::memory_order_relaxed);
                    copy = false;
                } else if (p && p->region) {
                    c.arm_failed.fetch_add(1, std::memory_order_relaxed);
                }
            }
            if (copy) now.push_back(&e);
        }
        if (!now.empty()) {
            const uint64_t bytes = record_copies(frame.cmd, now);
            for (GpuRange* e : now) {
                e->active = 0;
                e->copyback_serial = frame.serial;
                if (e->retained) e->write_serial = frame.serial;
            }
            if (bytes) count_reason(kCbSubmitEnd, bytes);
        }
    }
}

void out_fetch(uint64_t address, uint64_t size, bool cpu_touch) {
    const Settings& s = settings();
    if (size == 0 || (!cpu_touch && !s.lazy) || gpu_ranges_count() == 0) return;
    const auto t0 = std::chrono::steady_clock::now();
    Counters& c = counters();
    auto note_time = [&] {
        if (!cpu_touch) return;
        const uint64_t us = uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                .count());
        c.touch_us.fetch_add(us, std::memory_order_relaxed);
        uint64_t m = c.touch_us_max.load(std::memory_order_relaxed);
        while (us > m && !c.touch_us_max.compare_exchange_weak(m, us, std::memory_order_relaxed)) {
        }
    };
    const uint64_t begin = address & ~(kPage - 1), end = (address + size + kPage - 1) & ~(kPage - 1);
    const bool render = on_render_thread();
    // A fault or an invalidation from any thread: the replay's state is looked up here, and
    // own_submission reads it only on the render thread, which owns it.
    const uint64_t own = own_submission(replay_state());
    const uint64_t limit_ns = gpu_wait_limit_ns();
    std::unique_lock<std::mutex> lock(compute_out_mutex());
    std::vector<size_t> rows;
    std::vector<uint8_t> needs;
    for (uint32_t pass = 0;; ++pass) {
        rows.clear();
        needs.clear();
        uint64_t target = 0;
        auto& list = gpu_ranges();
        for (size_t i = 0; i < list.size(); ++i) {
            const GpuRange& e = list[i];
            if (!overlaps_pages(e, begin, end)) continue;
            if (!e.retained && !e.write_serial && !e.copyback_serial && !e.active) continue;
            const bool need = !e.copyback_serial || (render && e.copyback_serial >= own) || e.active;
            rows.push_back(i);
            needs.push_back(need);
            target = std::max(target, need ? e.write_serial : e.copyback_serial);
        }
        if (rows.empty()) {
            lock.unlock();
            note_time();
            return;
        }
        if (pass == 0 && cpu_touch && s.eager)
            for (size_t i : rows) {
                const RowPages rp = pages_of(list[i].address, list[i].size);
                if (LazyPool* p = rp.plan ? lazy_pool(rp.plan, false) : nullptr)
                    p->cpu_reads.fetch_add(1, std::memory_order_relaxed);
            }
        if (target == 0 || serial_done(target)) break;
        // The render thread never waits for the submission it records (or a later one).
        if (render && target >= own) break;
        // A writer that does not finish within [gfx] gpu_wait_timeout_ms is a hung GPU: the
        // data is never handed over as current while it may still be written.
        lock.unlock();
        uint64_t waited = 0;
        // The render thread flushes its own batch to wait (bounded by the same time-out).
        if (render) wait_serial(target);
        while (!render && !sync_wait(target, kSlice)) {
            waited += kSlice;
            c.waits.fetch_add(1, std::memory_order_relaxed);
            log_message(LOG_WARN, "nvn.pool",
                        "compute out: waited 5 s for submission %llu to read its result",
                        (unsigned long long)target);
            if (waited >= limit_ns) {
                gfx::note_vk_failure(VK_ERROR_DEVICE_LOST, "vkWaitSemaphores (compute out)", __FILE__,
                                     __LINE__);
                gfx::report_device_lost("vkWaitSemaphores (compute out)", gfx::presented_frames());
            }
        }
        lock.lock();
    }
    auto& list = gpu_ranges();
    std::vector<GpuRange*> copy;
    for (size_t k = 0; k < rows.size(); ++k)
        if (needs[k]) copy.push_back(&list[rows[k]]);
    uint64_t bytes = 0;
    if (!copy.empty())
        if (gfx::Device* d = gpu_device())
            gfx::submit_once(*d, [&](VkCommandBuffer cmd) { bytes = record_copies(cmd, copy); });
    static std::atomic<bool> first_touch{true};
    if (cpu_touch && bytes && first_touch.exchange(false))
        log_message(LOG_INFO, "nvn.pool",
                    "compute out: a CPU read of held compute output fetched %llu bytes from the GPU",
                    (unsigned long long)bytes);
    (cpu_touch ? c.touch_bytes : c.invalidate_bytes).fetch_add(bytes, std::memory_order_relaxed);
    (cpu_touch ? c.touch_count : c.invalidate_count).fetch_add(1, std::memory_order_relaxed);
    std::vector<size_t> gone;
    for (size_t i : rows) {
        GpuRange& e = list[i];
        if (e.active) { // written again meanwhile: stays, no longer deferred
            e.retained = 0;
            e.write_serial = 0;
            e.copyback_serial = 0;
            continue;
        }
        gone.push_back(i);
    }
    drop_rows(gone);
    lock.unlock();
    note_time();
}

void out_fetch_range(uint64_t address, uint64_t size) {
    if (gpu_ranges_count() == 0 || !gpu_context_running()) return;
    out_fetch(address, size, false);
}

void release_pool_compute_out(nvn::PoolGpu* plan, uint64_t gpu_address, uint64_t size) {
    if (!plan) return;
    LazyPool* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        std::vector<size_t> mine;
        auto& list = gpu_ranges();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].address >= gpu_address && list[i].address - gpu_address < size) mine.push_back(i);
        if (!mine.empty()) drop_pool_ranges(mine);
        auto it = lazy_pools().find(plan);
        if (it != lazy_pools().end()) {
            p = it->second;
            lazy_pools().erase(it);
        }
    }
    // The watch frees the region once no fault handler holds it: never waited for here, as a
    // handler in out_fetch may itself wait for this thread's submissions.
    if (p && p->own) ww::release_watch_region(p->region);
    delete p;
}

void release_all_compute_out() {
    std::vector<LazyPool*> all;
    {
        std::lock_guard<std::mutex> lock(compute_out_mutex());
        for (auto& [plan, p] : lazy_pools())
            all.push_back(p);
        lazy_pools().clear();
    }
    drop_all_pool_ranges();
    for (LazyPool* p : all) {
        if (p->own) ww::release_watch_region(p->region);
        delete p;
    }
}

CopyBackCounters copy_back_counters() {
    const Counters& c = counters();
    CopyBackCounters r;
    r.submit_end_bytes = c.submit_end_bytes.load();
    r.other_bytes = c.other_bytes.load();
    r.other_count = c.other_count.load();
    for (uint32_t i = 0; i < kCbReasons; ++i) {
        r.reason_bytes[i] = c.reason_bytes[i].load();
        r.reason_count[i] = c.reason_count[i].load();
    }
    r.touch_bytes = c.touch_bytes.load();
    r.touch_count = c.touch_count.load();
    r.invalidate_bytes = c.invalidate_bytes.load();
    r.invalidate_count = c.invalidate_count.load();
    r.touch_us = c.touch_us.load();
    r.touch_us_max = c.touch_us_max.load();
    r.flushes = c.flushes.load();
    r.deferred = c.deferred.load();
    r.eager = c.eager.load();
    r.arm_failed = c.arm_failed.load();
    r.waits_5s = c.waits.load();
    r.cpu_read_copies = 0; // the replay keeps no map of CPU-read pages yet
    return r;
}

} // namespace zelk::nvn
