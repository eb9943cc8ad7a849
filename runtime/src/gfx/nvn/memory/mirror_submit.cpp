// The pool mirror at the start of a submission: finished compute results, the census, the
// clock and slot, trimming and pressure, hotness from CPU writes, the hot copy and the copy of
// wanted pages, all recorded before the submission's first command.
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/held_output.h"
#include "gfx/nvn/memory/mirror_state.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <mutex>

namespace zelk::nvn {
namespace {

namespace ww = mem::ww;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kChunkPages = nvn::kMirrorChunkPages;
constexpr uint64_t kMiB = 1ull << 20;
// 64 MiB, or 16384 pages, for the wanted pages of one submission. mirror_begin_submit hands the
// remainder from mirror to mirror by reference, so mirrors earlier in creation order are served
// first. kHotBudget, 8 MiB or 2048 pages, starts anew in each hot_copy call and so counts per
// mirror.
constexpr uint64_t kWantedBudget = 0x4000000;
constexpr uint64_t kHotBudget = 0x800000;

long long ll(int64_t v) {
    return (long long)v;
}
unsigned long long ull(uint64_t v) {
    return (unsigned long long)v;
}

// The dropped ranges are gathered first and their pages armed afterwards. Without a device the
// serial passed is 0, and with no GPU ranges there is nothing to do.
void finish_compute_results() {
    if (gpu_ranges_count() == 0) return;
    std::vector<std::pair<uint64_t, uint64_t>> done;
    drop_finished_output(gpu_device() ? completed_serial() : 0, &done);
    for (const auto& [address, size] : done)
        arm_result_pages(address, size);
}

// Runs at least 1200 presents after the previous census; the unsigned difference keeps working
// when the present count wraps.
void census(MirrorGlobals& g) {
    const uint32_t now = present_count();
    if (now - g.last_census_present <= 1199) return;
    g.last_census_present = now;
    const MirrorCounters& c = g.counters;
    // Both count 4 KiB pages, hence the factors in the log: valid / 256 gives MiB and hot * 4
    // gives KiB, so 5120 valid pages print as 20 MiB.
    uint64_t valid = 0, hot = 0;
    for (PoolMirror* m : g.mirrors) {
        if (m->watch)
            for (uint64_t w = 0; w < m->watch->words; ++w)
                valid += uint64_t(__builtin_popcountll(m->watch->valid[w].load(std::memory_order_relaxed)));
        for (uint32_t p : m->hot_list)
            hot += page_hot(m, p) ? 1 : 0;
    }
    const ww::WatchStats ws = ww::watch_stats();
    log_message(LOG_INFO, "nvn.pool",
                "pool mirrors: %zu, %llu MiB, valid %llu MiB, hot %llu KiB; binds to mirrors %lld, to pools "
                "%lld; copied %lld MiB; write faults %llu (pages released ahead %llu); put off to a later "
                "present: new copies %llu, chunks %llu",
                g.mirrors.size(), ull(nvn::mirror_bytes() / kMiB), ull(valid / 256), ull(hot * 4),
                ll(c.dev_binds.load()), ll(c.host_binds.load()),
                ll(int64_t(nvn::mirror_copied_bytes() / kMiB)), ull(ws.opened_faults + ws.guard_faults),
                ull(ws.opened_ahead), ull(nvn::mirror_new_cap().refused),
                ull(nvn::mirror_chunks_cap().refused));
    const GpuWriteStats& gw = gpu_write_stats();
    log_message(LOG_INFO, "nvn.pool",
                "pool mirror binds (copy/pool/not eligible): vertex %lld/%lld/%lld index %lld/%lld/%lld "
                "uniform %lld/%lld/%lld; GPU writes (calls/pages): storage %lld/%lld stream-out %lld/%lld "
                "image copy %lld/%lld update %lld/%lld fill %lld/%lld copy %lld/%lld",
                ll(c.binds_mirror[0]), ll(c.binds_pool[0]), ll(c.binds_not_eligible[0]),
                ll(c.binds_mirror[1]), ll(c.binds_pool[1]), ll(c.binds_not_eligible[1]),
                ll(c.binds_mirror[2]), ll(c.binds_pool[2]), ll(c.binds_not_eligible[2]),
                ll(int64_t(gw.calls[0])), ll(int64_t(gw.pages[0])), ll(int64_t(gw.calls[1])),
                ll(int64_t(gw.pages[1])), ll(int64_t(gw.calls[2])), ll(int64_t(gw.pages[2])),
                ll(int64_t(gw.calls[3])), ll(int64_t(gw.pages[3])), ll(int64_t(gw.calls[4])),
                ll(int64_t(gw.pages[4])), ll(int64_t(gw.calls[5])), ll(int64_t(gw.pages[5])));
    log_message(LOG_INFO, "nvn.pool",
                "storage buffer binds of draws (copy/pool/not eligible, MiB): vertex stage %lld/%lld/%lld "
                "(%llu/%llu/%llu), other stages %lld/%lld/%lld (%llu/%llu/%llu); served by the copy by "
                "storage_read_copy: %lld/%lld/%lld",
                ll(c.storage_binds[0][0]), ll(c.storage_binds[0][1]), ll(c.storage_binds[0][2]),
                ull(uint64_t(c.storage_bytes[0][0]) / kMiB), ull(uint64_t(c.storage_bytes[0][1]) / kMiB),
                ull(uint64_t(c.storage_bytes[0][2]) / kMiB), ll(c.storage_binds[1][0]),
                ll(c.storage_binds[1][1]), ll(c.storage_binds[1][2]),
                ull(uint64_t(c.storage_bytes[1][0]) / kMiB), ull(uint64_t(c.storage_bytes[1][1]) / kMiB),
                ull(uint64_t(c.storage_bytes[1][2]) / kMiB), ll(c.binds_mirror[3]), ll(c.binds_pool[3]),
                ll(c.binds_not_eligible[3]));
    log_message(LOG_INFO, "nvn.pool",
                "pool mirror binds not eligible: outside a pool %lld, over 64 MiB %lld, pool without a copy "
                "%lld, across two chunks %lld, no chunk %lld",
                ll(c.not_eligible[4]), ll(c.not_eligible[5]), ll(c.not_eligible[6]), ll(c.not_eligible[7]),
                ll(c.not_eligible[8]));
    // host_reason is a flat table with seven reasons per bind kind: reason 5 (CPU wrote since
    // copy) of kind 2 (uniform) is entry 2 * 7 + 5 = 19.
    auto hr = [&](int reason, int kind) { return ll(c.host_reason[kind * 7 + reason]); };
    log_message(LOG_INFO, "nvn.pool",
                "pool mirror host binds by reason (vertex/index/uniform): never copied %lld/%lld/%lld, copy "
                "pending %lld/%lld/%lld, hot %lld/%lld/%lld, banned %lld/%lld/%lld, compute result "
                "%lld/%lld/%lld, CPU wrote since copy %lld/%lld/%lld, GPU wrote since copy %lld/%lld/%lld",
                hr(0, 0), hr(0, 1), hr(0, 2), hr(1, 0), hr(1, 1), hr(1, 2), hr(2, 0), hr(2, 1), hr(2, 2),
                hr(3, 0), hr(3, 1), hr(3, 2), hr(4, 0), hr(4, 1), hr(4, 2), hr(5, 0), hr(5, 1), hr(5, 2),
                hr(6, 0), hr(6, 1), hr(6, 2));
    log_message(LOG_INFO, "nvn.pool",
                "pool mirror wanted pages at submission start (pages, %lld submissions): copied %lld, valid "
                "already %lld, hot %lld, banned %lld, compute result %lld, deferred %lld",
                ll(c.submissions), ll(c.wanted_reason[0]), ll(c.wanted_reason[1]), ll(c.wanted_reason[2]),
                ll(c.wanted_reason[3]), ll(c.wanted_reason[4]), ll(c.wanted_reason[5]));
    if (mirror_settings().hot_copy)
        log_message(LOG_INFO, "nvn.pool",
                    "pool mirror hot copy: %lld pages copied in %lld submissions (over the budget %lld "
                    "times), %lld binds served from them",
                    ll(c.hot_pages_copied), ll(c.hot_submissions), ll(c.hot_over_budget),
                    ll(c.hot_copy_binds));
    // Sorts a copy, because g.mirrors has to stay in creation order. The six mirrors with the most
    // copied pages are logged.
    std::vector<PoolMirror*> order = g.mirrors;
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->copied_pages > b->copied_pages; });
    for (size_t i = 0; i < order.size() && i < 6; ++i) {
        const PoolMirror* m = order[i];
        uint64_t v = 0;
        if (m->watch)
            for (uint64_t w = 0; w < m->watch->words; ++w)
                v += uint64_t(__builtin_popcountll(m->watch->valid[w].load(std::memory_order_relaxed)));
        log_message(LOG_INFO, "nvn.pool",
                    "  mirror of %llu KiB (flags 0x%x): valid %llu KiB, copied %lld KiB, written by the CPU "
                    "after a copy %lld KiB",
                    ull(m->pages * 4), m->pool_flags, ull(v * 4), ll(int64_t(m->copied_pages * 4)),
                    ll(int64_t(m->cpu_writes_after_copy * 4)));
    }
}

// Two independent timers: trimming runs at most once in 5 s, the pressure rules at most once a
// second. An idle time of 0 from trim_idle_ms or evict_idle_ms turns its half off.
void trim_and_pressure(MirrorGlobals& g) {
    if (g.mirrors.empty()) return;
    const uint32_t trim = trim_idle_ms(), evict = evict_idle_ms();
    // A last time of 0 means it has not run yet. Asking for all mirror bytes leaves the idle time
    // as the only limit on what goes.
    if (trim && (g.last_trim_ms == 0 || g.clock_ms - g.last_trim_ms > 4999)) {
        g.last_trim_ms = g.clock_ms;
        nvn::mirror_evict_idle(nvn::mirror_bytes(), trim, "unused for long");
    }
    if (!evict || (g.last_idle_ms != 0 && g.clock_ms - g.last_idle_ms <= 999)) return;
    g.last_idle_ms = g.clock_ms;
    const int32_t p = mirror_settings().pressure;
    const int32_t pct = p < 1 ? -1 : mirror_vram_percent();
    const uint64_t cap = pool_mirror_cap();
    // The pressure rule starts 5 points below the setting: with 85 it acts from 80 percent.
    // Settings of 1 to 6 act from 1 percent, and a setting below 1 leaves only the cap rule.
    if (p < 1 || pct < (p < 7 ? 1 : p - 5)) {
        g.credit = 0;
        const uint64_t bytes = nvn::mirror_bytes();
        // Starts above 85 percent of the cap and asks for enough to come down to 75, so it doesn't
        // run again for each new chunk. With a cap of 1000 MiB and 900 in use it asks for 150 MiB.
        if (cap && bytes > cap / 100 * 85)
            nvn::mirror_evict_idle(bytes - cap / 100 * 75, evict, "near the cap");
    } else {
        // From 90 percent on, chunks idle for 10 s qualify even if the configured idle time is
        // longer. What was freed adds to the credit, which stops at 128 MiB and returns to 0 once
        // the pressure is gone.
        const uint32_t t = pct >= 90 ? std::min<uint32_t>(evict, 10000) : evict;
        const uint64_t got = nvn::mirror_evict_idle(256 * kMiB, t, "near the video memory budget");
        g.credit = std::min<uint64_t>(g.credit + got, 128 * kMiB);
    }
}

// Clears just the listed bits instead of the whole bitmap, so whoever sets a queued bit must also
// add the page to queued_list, as hot_copy does.
void reset_queued(PoolMirror* m) {
    for (uint32_t p : m->queued_list)
        clear_bit(m->queued, p);
    m->queued_list.clear();
}

// Takes the pages the CPU wrote from the watch and updates their hotness. It has to run before
// hot_copy and wanted_copy, which both decide by that state.
void written_pages(MirrorGlobals& g, PoolMirror* m, std::vector<uint32_t>& pages) {
    const MirrorSettings& s = mirror_settings();
    pages.clear();
    if (s.lean)
        collect_written_pages(m->watch, pages);
    else
        collect_set_bits(m->watch, pages);
    m->cpu_writes_after_copy += pages.size();
    const uint32_t now = present_count();
    for (uint32_t p : pages) {
        // A page that was just written is not copied on an older request; it needs a new one.
        clear_bit(m->wanted, p);
        if (m->copy_present[p] == 0) continue;
        // A copy that was bound and lasted at least 5 presents has paid off, so the write clears
        // the page's history. With hot_used on, a copy rewritten sooner counts towards hotness
        // even if it was bound.
        const bool recent = s.hot_used && now - m->copy_present[p] < 5;
        if (bit_at(m->bound_from_copy, p) && !recent) {
            m->rewrite_count[p] = 0;
            m->hot_level[p] = 0;
            continue;
        }
        // The second counted rewrite makes the page hot, for 600 presents at level 0, then 1200,
        // 2400, 4800 and at most 9600 at level 4. The counter above hot_until rises only when the
        // page was not hot already.
        if (++m->rewrite_count[p] < 2) continue;
        if (m->hot_until[p] <= now) g.counters.hot_pages.fetch_add(1, std::memory_order_relaxed);
        m->hot_until[p] = now + (600u << m->hot_level[p]);
        // hot_copy returns early by this maximum, so it must never be lower than any page's
        // hot_until.
        m->hot_until_max = std::max(m->hot_until_max, m->hot_until[p]);
        if (m->hot_level[p] <= 3) ++m->hot_level[p];
        m->rewrite_count[p] = 0;
    }
}

bool hot_candidate(const PoolMirror* m, uint32_t p, uint8_t b) {
    const ww::WatchRegion* w = m->watch;
    return (m->hot_request[p] & b) && !page_valid(w, p) && !compute_result_at(m, p) && page_hot(m, p) && w &&
           p < w->pages && !page_banned(w, p);
}

// Copies hot pages that were requested for this submission slot. Unlike wanted_copy it neither
// arms the pages nor marks them copied: it sets their queued bits, which reset_queued takes back
// at the next submission.
bool hot_copy(MirrorGlobals& g, PoolMirror* m, VkCommandBuffer cmd, bool* barrier) {
    const MirrorSettings& s = mirror_settings();
    if (!s.hot_copy || m->hot_list.empty()) return false;
    // One request bit per slot: slot 0 is 1, slot 3 is 8, and slots from 7 up share 128.
    const uint8_t b = uint8_t(1u << std::min<uint32_t>(g.slot, 7));
    const uint32_t now = present_count();
    // No page can be a candidate while none is hot; the list is still compacted now and then.
    if (now >= m->hot_until_max && now - m->hot_compacted < 600) return false;
    m->hot_compacted = now;
    std::vector<uint32_t>& candidates = g.scratch_candidates;
    candidates.clear();
    size_t kept = 0;
    for (uint32_t p : m->hot_list) {
        uint8_t& request = m->hot_request[p];
        if (request == 0) continue;
        const uint32_t until = m->hot_until[p];
        // In lean mode a page whose hot time ended more than 600 presents ago loses its requests
        // and leaves the list. Testing now >= until first keeps the unsigned difference from
        // wrapping.
        if (s.lean && now >= until && now - until > 600) {
            request = 0;
            continue;
        }
        // Compacts in place; kept never passes the read position, so no unread entry is
        // overwritten.
        m->hot_list[kept++] = p;
        if ((request & b) && now < until && hot_candidate(m, p, b)) candidates.push_back(p);
    }
    m->hot_list.resize(kept);
    // The runs below are found by comparing neighbours, which needs ascending page numbers;
    // hot_list promises no such order.
    std::sort(candidates.begin(), candidates.end());
    uint64_t budget = kHotBudget;
    std::vector<VkBufferCopy>& regions = g.copy_regions;
    regions.clear();
    for (size_t i = 0; i < candidates.size();) {
        const uint32_t p = candidates[i];
        uint64_t base = 0;
        if (!mirror_chunk(m, p) || !mirror_source(m, p, &base)) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        // A run stays inside one chunk, since a copy region has a single destination buffer, and
        // stops growing at the budget.
        while (j < candidates.size() && candidates[j] == candidates[j - 1] + 1 &&
               candidates[j] / kChunkPages == p / kChunkPages && (j - i + 1) * kPage <= budget)
            ++j;
        const uint64_t bytes = (j - i) * kPage;
        // The loop above keeps longer runs within the budget, so this is reached when not even one
        // page fits. After 2048 pages the budget is 0 and the remaining candidates are left out of
        // this submission.
        if (bytes > budget) {
            g.counters.hot_over_budget += 1;
            break;
        }
        budget -= bytes;
        // The source is the offset in the pool, the destination the offset in the chunk. The mask
        // needs a power-of-two chunk size: page 3 of a chunk lands at 12288.
        regions.push_back({uint64_t(p) * kPage, (uint64_t(p) * kPage) & (kMirrorChunkBytes - 1), bytes});
        for (size_t k = i; k < j; ++k) {
            set_bit(m->queued, candidates[k]);
            m->queued_list.push_back(candidates[k]);
        }
        g.counters.hot_pages_copied += int64_t(j - i);
        nvn::add_mirror_copied(bytes);
        i = j;
    }
    if (regions.empty()) return false;
    g.counters.hot_submissions += 1;
    record_mirror_copies(cmd, m, regions, barrier);
    return true;
}

// The reason is an index into wanted_reason, where 0 stands for copied and 5 for deferred. The
// first match counts, so a page both hot and banned is booked as hot. When the page may be copied,
// reason is left untouched.
bool wanted_skip(const PoolMirror* m, uint64_t p, int* reason) {
    if (page_valid(m->watch, p)) return *reason = 1, true;
    if (page_hot(m, p)) return *reason = 2, true;
    if (page_banned(m->watch, p)) return *reason = 3, true;
    if (compute_result_at(m, p)) return *reason = 4, true;
    return false;
}

bool wanted_copy(MirrorGlobals& g, PoolMirror* m, VkCommandBuffer cmd, uint64_t& budget, bool* barrier) {
    if (!m->has_wanted) return false;
    // Returns before has_wanted is cleared, so the requests stay for a later submission.
    if (!arm_budget_left()) return false;
    m->has_wanted = false;
    MirrorCounters& c = g.counters;
    std::vector<VkBufferCopy>& regions = g.copy_regions;
    regions.clear();
    for (uint64_t w = 0; w < m->wanted.size(); ++w) {
        while (m->wanted[w]) {
            // Takes the lowest set bit: word 2 with bit 5 lowest gives page 133.
            const uint64_t p = w * 64 + uint64_t(__builtin_ctzll(m->wanted[w]));
            int reason = 0;
            // Bits beyond the last page, possible in the final word, are cleared without being
            // counted.
            if (p >= m->pages || wanted_skip(m, p, &reason)) {
                clear_bit(m->wanted, p);
                if (p < m->pages) c.wanted_reason[reason] += 1;
                continue;
            }
            // Out of copy or arming budget: has_wanted goes back to true so that the bits still
            // set are picked up later, and the regions gathered so far are recorded.
            if (budget < kPage || !arm_budget_left()) {
                m->has_wanted = true;
                record_mirror_copies(cmd, m, regions, barrier);
                return true;
            }
            uint64_t base = 0;
            if (!mirror_chunk(m, p) || !mirror_source(m, p, &base)) {
                clear_bit(m->wanted, p);
                continue;
            }
            uint64_t q = p + 1;
            int dummy = 0;
            while (q < m->pages && q / kChunkPages == p / kChunkPages && bit_at(m->wanted, q) &&
                   !wanted_skip(m, q, &dummy) && (q - p + 1) * kPage <= budget)
                ++q;
            // The pages are armed before their copy is recorded, so that later CPU writes to them
            // can be noticed. If arming fails the run is not copied and its requests are dropped;
            // the pages must be asked for again.
            if (!arm_pages_timed(m->watch, p, q - p)) {
                for (uint64_t i = p; i < q; ++i)
                    clear_bit(m->wanted, i);
                c.wanted_reason[5] += int64_t(q - p);
                continue;
            }
            // Both bits describe the previous copy. A stale bound_from_copy would make
            // written_pages take the new copy for a used one.
            for (uint64_t i = p; i < q; ++i) {
                clear_bit(m->bound_from_copy, i);
                clear_bit(m->gpu_written, i);
            }
            mark_copied(m, p, q - p);
            c.wanted_reason[0] += int64_t(q - p);
            regions.push_back({p * kPage, (p * kPage) & (kMirrorChunkBytes - 1), (q - p) * kPage});
            budget -= (q - p) * kPage;
        }
    }
    // Read before the call, which receives the vector by non-const reference and may change it.
    const bool any = !regions.empty();
    record_mirror_copies(cmd, m, regions, barrier);
    return any;
}

// Makes the copied bytes visible to reads in any later stage. One such barrier covers the copies
// of all mirrors.
void after_copies(VkCommandBuffer cmd) {
    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
}

} // namespace

void mirror_begin_submit(Frame& frame, bool mirror_allowed) {
    MirrorGlobals& g = mirror_globals();
    // A submission recorded from inside another one's recording (a fetch on the render
    // thread) leaves the outer one's mirror state alone.
    if (g.in_submit) return;
    g.in_submit = true;
    // Clears in_submit on each way out, including the early return when mirrors are off.
    struct Leave {
        MirrorGlobals& g;
        ~Leave() { g.in_submit = false; }
    } leave{g};
    g.enabled_now = mirror_allowed && mirror_settings().pool_mirror;
    finish_compute_results();
    compute_out_report();
    if (!g.enabled_now) {
        // Size 0 selects all entries: with the mirrors off, held output goes back to the pool.
        if (gpu_ranges_count() != 0) copy_back_compute_out(frame, 0, 0, "copies off");
        return;
    }
    census(g);
    // The low bit keeps the clock from being 0, which trim_and_pressure reads as "has not run
    // yet"; 2000 becomes 2001.
    g.clock_ms = nvn::mirror_clock_ms() | 1u;
    trim_and_pressure(g);
    g.counters.submissions += 1;
    const uint32_t present = present_count();
    // The slot numbers the submissions within one present, from 0, so that hot requests can be
    // matched to the same position in a later present.
    if (present == g.slot_present)
        g.slot = std::min<uint32_t>(g.slot + 1, 255);
    else {
        g.slot_present = present;
        g.slot = 0;
    }
    const MirrorSettings& s = mirror_settings();
    if (!s.lean)
        for (PoolMirror* m : g.mirrors)
            reset_queued(m);
    g.arm_ns = 0;
    uint64_t budget = kWantedBudget;
    // Shared by all mirrors, so the full barrier ahead of the copies is recorded once per
    // submission.
    bool barrier = false, any = false;
    std::vector<uint32_t>& pages = g.scratch_pages;
    for (PoolMirror* m : g.mirrors) {
        if (s.lean) reset_queued(m);
        written_pages(g, m, pages);
        // The call stands left of || so that it runs even when any is already true.
        any = hot_copy(g, m, frame.cmd, &barrier) || any;
        any = wanted_copy(g, m, frame.cmd, budget, &barrier) || any;
    }
    if (any && barrier) {
        after_copies(frame.cmd);
        frame.write_timestamp("mirror", 0);
    }
}

} // namespace zelk::nvn
