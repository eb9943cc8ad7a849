/*
 * Trades texture detail for video memory according to pressure and last use. The demotion pass
 * picks long-idle textures from the pools, shrinks them and adds a record holding a reference to
 * the shared list. The restore pass walks that list, drops stale records, and brings back textures
 * used since their demotion, most recently used first and within count and byte budgets. Both
 * passes keep their timers and totals in one unlocked state, so they belong on the render thread.
 * A separate throttled check, built on atomics, tells whether usage is above a set share of the
 * budget.
 */
#include "gfx/nvn/textures/residency_passes.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/shaders/marking_failed.h"
#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/output/picture/dynres.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_stats.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zelk::nvn {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// demoted and demoted_mb follow the list up and down, while demotions, promotions and
// restore_paced only count up.
struct Gauges {
    GaugeCounter demoted{"nvn.resid.demoted"};
    GaugeCounter demoted_mb{"nvn.resid.demoted_mb"};
    GaugeCounter demotions{"nvn.resid.demotions"};
    GaugeCounter promotions{"nvn.resid.promotions"};
    GaugeCounter restore_paced{"nvn.resid.restore_paced"};
};
// Allocated once and never freed, so the gauges outlive static destruction.
Gauges& gauges() {
    static Gauges* g = new Gauges;
    return *g;
}

// The render thread's pass state: touched only there.
struct PassState {
    uint32_t last_trim_ms = 0;
    uint64_t demote_logs = 0;
    // Meaningful only while holding is true: restores wait until the clock reaches it.
    uint32_t hold_off_ms = 0;
    bool holding = false;
    uint32_t report_ms = 0;
    // Sums since the last report, cleared after each one; us and worst_us are microseconds, wait
    // and max_wait milliseconds.
    struct Totals {
        uint64_t restored = 0, bytes = 0, us = 0, worst_us = 0, wait = 0;
        uint32_t max_wait = 0, presents = 0, catchup_presents = 0;
    } totals;
};
PassState& state() {
    static PassState s;
    return s;
}

// Fills the gap with the last record, so order is not kept and slot i afterwards holds a different
// record. The same shift as on adding is used, so the megabyte gauge returns to where it was.
// Removing the record also releases its texture reference.
void drop_record(std::vector<DemotedTexture>& list, size_t i) {
    gauges().demoted.sub(1);
    gauges().demoted_mb.sub(int64_t(list[i].given_back >> 20));
    list[i] = std::move(list.back());
    list.pop_back();
}

// Images refused for memory are made again once their retry present has come.
void retry_failed_images() {
    if (textures_without_image() == 0) return;
    const uint32_t present = present_count();
    std::set<Texture*> textures;
    collect_pool_textures(textures);
    uint32_t tries = 0;
    for (Texture* t : textures) {
        // Attempts are counted whether or not they succeed, which bounds the work of one call when
        // memory stays short.
        if (tries >= 64) break;
        gpu::TexGpu* g = t->gpu;
        // The signed difference survives counter wrap: present 5 against a retry at 0xFFFFFFFE
        // gives 7, so it is due. A retry_present of 0 means no retry is planned.
        if (!g || !g->no_image || !g->retry_present || int32_t(present - g->retry_present) < 0) continue;
        ++tries;
        if (ensure_texture_gpu(t, 1.0f)) queue_prepared_texture(t);
    }
}

std::atomic<bool> detail_forced{false};
std::atomic<bool> detail_forced_on{false};
// Null means the device's own figures are read.
std::atomic<PressureDetailFigures (*)()> detail_source{nullptr};
std::atomic<int64_t> detail_next_ms{0};
std::atomic<bool> detail_last{false};
std::atomic<uint32_t> detail_logs{0};

PressureDetailFigures device_detail_figures() {
    gfx::VideoMemoryFigures f;
    const gfx::VideoMemoryProvider p = gfx::video_memory_provider();
    if (!p) return {};
    p(f);
    return {f.heap_size != 0, f.usage, f.budget};
}

} // namespace

// Never destroyed, so no texture reference is let go during static destruction at exit.
std::vector<DemotedTexture>& demoted_textures() {
    static std::vector<DemotedTexture>* list = new std::vector<DemotedTexture>;
    return *list;
}

// The set removes duplicates when several entries name one texture. The pointers carry no
// reference of their own, and each pool is locked only while it is walked.
void collect_pool_textures(std::set<Texture*>& out) {
    for_each_texture_pool([&](TexturePool& pool) {
        std::shared_lock lock(pool.lock);
        for (const TexturePoolEntry& e : pool.entries)
            if (e.texture) out.insert(e.texture.get());
    });
}

void demote_idle_textures(Frame& frame) {
    // Comes before the early returns below, so failed images are retried even with residency
    // switched off.
    retry_failed_images();
    if (!nvn::residency_enabled_cached()) return;
    const ResidencySettings& s = residency_settings();
    const uint32_t now = now_ms();
    // In this state the restore pass asks for every demoted texture back, so demoting more would
    // work against it.
    if (nvn::marking_failed.load()) return;
    uint64_t budget = 0;
    const int32_t pct = residency_pressure(&budget);
    if (pct < 0 || budget == 0) return;
    const uint32_t trim_ms = residency_trim_idle_ms();
    PassState& st = state();

    uint64_t byte_cap = 0;
    uint32_t count_cap = 0, idle_ms = 0;
    bool urgent = false, trim = false;
    if (pct < s.percent) {
        // Below the pressure line only the optional trim runs, at most once every 5 seconds and
        // with smaller caps; a trim time of 0 turns it off.
        if (trim_ms == 0 || (st.last_trim_ms && now - st.last_trim_ms < 5000)) return;
        st.last_trim_ms = now;
        byte_cap = 128 * kMiB;
        count_cap = 64;
        idle_ms = trim_ms;
        trim = true;
    } else {
        urgent = pct >= s.urgent_line;
        idle_ms = (urgent ? s.urgent_idle_s : s.idle_s) * 1000;
        // Aims about five points below the line. At 84% with the line at 80 and a 4 GiB budget
        // that is 9%, about 369 MiB; with 8 GiB it would be about 737 MiB and is cut to 512.
        byte_cap = std::min<uint64_t>(uint64_t(pct - s.percent + 5) * (budget / 100), 512 * kMiB);
        count_cap = 400;
    }
    // Sparing textures restored within the last 30 seconds stops them from bouncing between the
    // two passes. From 96% on, memory matters more and they are eligible again.
    const bool skip_recent = pct < 96 && residency_pacing();

    std::set<Texture*> textures;
    collect_pool_textures(textures);
    std::vector<std::pair<uint32_t, Texture*>> candidates;
    for (Texture* t : textures) {
        gpu::TexGpu* g = t->gpu;
        if (!can_demote(*t, g)) continue;
        if (skip_recent && g->restored_at_ms && now - g->restored_at_ms < 30000) continue;
        const uint32_t idle = now - g->last_use_ms.load(std::memory_order_relaxed);
        // A use stamp ahead of now wraps to a huge idle time, for example 10 ms ahead gives
        // 0xFFFFFFF6; such a texture is in use, not idle.
        if (idle < idle_ms || idle > 0x80000000u) continue;
        candidates.emplace_back(idle, t);
    }
    // Longest idle first, so the caps cut off the textures most likely to be needed soon.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });

    uint64_t given = 0;
    uint32_t count = 0;
    std::vector<DemotedTexture>& list = demoted_textures();
    for (const auto& [idle, t] : candidates) {
        // Checked before each demotion, so the last one may overshoot: with a 128 MiB cap and 120
        // given, a 20 MiB texture still goes.
        if (given >= byte_cap || count >= count_cap) break;
        gpu::TexGpu* g = t->gpu;
        const uint64_t back = tex_demote(*t, *g, frame);
        if (!back) continue;
        given += back;
        ++count;
        // The reference keeps the texture alive while it is listed. back plus the reduced
        // byte_size is the size before demotion, which the restore budget charges. can_demote
        // refuses demoted textures, so none is listed twice.
        list.push_back({Ref<Texture>::share(t), g, back, back + g->byte_size, 0});
        gauges().demoted.add(1);
        gauges().demoted_mb.add(int64_t(back >> 20));
        gauges().demotions.add(1);
    }
    if (count == 0) return;
    // The first 40 passes that demote something are logged, then every 50th.
    const uint64_t n = st.demote_logs++;
    if (n < 40 || n % 50 == 0)
        log_message(LOG_INFO, "nvn.tex",
                    "residency: video memory at %d%% of the %.2f GiB budget: %d textures unused for %u s and "
                    "more demoted "
                    "(%.0f MB given back; %zu demoted in all, %d of %zu candidates)%s",
                    pct, double(budget) / double(1ull << 30), int(count), idle_ms / 1000,
                    double(given) / double(kMiB), list.size(), int(count), candidates.size(),
                    urgent ? " [urgent]"
                    : trim ? " [trim: residency_trim_idle_s]"
                           : "");
}

void restore_used_textures(Frame& frame) {
    std::vector<DemotedTexture>& list = demoted_textures();
    if (list.empty()) return;
    PassState& st = state();
    PassState::Totals& tot = st.totals;
    const ResidencySettings& s = residency_settings();
    const uint32_t now = now_ms();
    const bool restore_all = nvn::marking_failed.load();
    uint32_t longest = 0;
    std::vector<std::pair<uint32_t, size_t>> wanted;
    for (size_t i = 0; i < list.size();) {
        DemotedTexture& r = list[i];
        Texture* t = r.texture.get();
        // The stored pointer is compared before it is used, since a texture with another GPU part
        // makes it stale. i is not advanced because the last record has just moved into this slot.
        if (t->gpu != r.gpu || t->finalized.load(std::memory_order_acquire)) {
            drop_record(list, i);
            continue;
        }
        const uint32_t last = r.gpu->last_use_ms.load(std::memory_order_relaxed);
        // Wanted means used strictly after the demotion, compared as a signed difference so that
        // clock wrap does no harm.
        if (restore_all || int32_t(last - r.gpu->demoted_at_ms) > 0) {
            // Set at the first sighting and kept through holds and exhausted budgets, so the wait
            // covers the whole delay.
            if (!r.wanted_since) r.wanted_since = now;
            longest = std::max(longest, now - r.wanted_since);
            wanted.emplace_back(last, i);
        }
        ++i;
    }
    uint64_t restored = 0;
    if (!wanted.empty() && !(st.holding && int32_t(now - st.hold_off_ms) < 0)) {
        st.holding = false;
        std::sort(wanted.begin(), wanted.end(),
                  [](const auto& a, const auto& b) { return int32_t(a.first - b.first) > 0; });
        // Once the longest wait reaches catchup_ms both budgets are multiplied by four: the
        // defaults of 8 textures and 8 MiB become 32 and 32 MiB.
        bool catchup = longest >= s.catchup_ms;
        uint64_t count_budget = uint64_t(s.restore_max) * (catchup ? 4 : 1);
        uint64_t byte_budget = uint64_t(s.restore_mb) * kMiB * (catchup ? 4 : 1);
        if (residency_pacing()) {
            const int32_t p = residency_pressure();
            // Under pressure the catch-up is cancelled and the budgets shrink: 2 textures and 4
            // MiB from 85%, 1 and 2 MiB from 92%, nothing plus a one-second hold from 96%. The
            // minimum keeps them from exceeding the configured values.
            if (p >= 85) {
                gauges().restore_paced.add(1);
                catchup = false;
                byte_budget = std::min<uint64_t>(p < 92 ? 4 * kMiB : 2 * kMiB, uint64_t(s.restore_mb) * kMiB);
                count_budget = std::min<uint64_t>(p < 92 ? 2 : 1, s.restore_max);
                if (p >= 96) {
                    count_budget = 0;
                    st.hold_off_ms = now + 1000;
                    st.holding = true;
                }
            }
        }
        const uint64_t start = now_ns();
        uint64_t bytes = 0;
        std::vector<size_t> done;
        for (const auto& [last, i] : wanted) {
            if (restored >= count_budget) break;
            DemotedTexture& r = list[i];
            // The first restore ignores the byte budget; otherwise a 20 MiB texture could never
            // come back under an 8 MiB budget.
            if (restored > 0 && bytes + r.full_size > byte_budget) break;
            if (!restore_texture(*r.texture, frame)) {
                // A refused restore stops the loop and holds further tries for a second. The
                // record stays listed, so the texture is wanted again later.
                st.hold_off_ms = now + 1000;
                st.holding = true;
                break;
            }
            const uint32_t wait = now - r.wanted_since;
            tot.wait += wait;
            tot.max_wait = std::max(tot.max_wait, wait);
            gauges().promotions.add(1);
            bytes += r.full_size;
            ++restored;
            done.push_back(i);
        }
        const uint64_t us = (now_ns() - start) / 1000;
        if (restored) {
            tot.restored += restored;
            tot.bytes += bytes;
            tot.us += us;
            tot.worst_us = std::max(tot.worst_us, us);
            ++tot.presents;
            if (catchup) ++tot.catchup_presents;
            // Highest index first, because drop_record moves the last record into the gap. With
            // five records and 1 and 4 done, removing 1 first would move record 4 into slot 1 and
            // leave index 4 out of range.
            std::sort(done.begin(), done.end(), std::greater<>());
            for (size_t i : done)
                drop_record(list, i);
        }
    }
    // A report time of 0 means none yet: the first restoring present reports at once.
    if (tot.restored && (st.report_ms == 0 || now - st.report_ms >= 10000)) {
        log_message(
            LOG_INFO, "nvn.tex",
            "residency: %llu textures restored (%.0f MB) in %u presents, %.2f ms each on average, worst "
            "present "
            "%.1f ms; waited %.0f ms on average, %u ms at most; %zu waiting now; %u presents at the catch-up "
            "budget",
            (unsigned long long)tot.restored, double(tot.bytes) / double(kMiB), tot.presents,
            double(tot.us) / 1000.0 / double(tot.restored), double(tot.worst_us) / 1000.0,
            double(tot.wait) / double(tot.restored), tot.max_wait, size_t(wanted.size() - restored),
            tot.catchup_presents);
        tot = {};
        st.report_ms = now ? now : 1;
    }
}

bool pressure_detail_active() {
    const bool in_force = detail_forced.load() ? detail_forced_on.load() : gfx::gpu_quirks().pressure_detail;
    if (!in_force) return false;
    const int64_t now = int64_t(gfx::elapsed_ms());
    int64_t next = detail_next_ms.load();
    // One caller per 250 ms wins the exchange and takes a new reading; the rest get the previous
    // answer.
    if (now < next || !detail_next_ms.compare_exchange_strong(next, now + 250)) return detail_last.load();
    PressureDetailFigures (*src)() = detail_source.load();
    const PressureDetailFigures f = src ? src() : device_detail_figures();
    if (!f.known) return false;
    // Read from the configuration once, at the first reading with known figures, and kept for the
    // life of the process.
    static const int64_t percent = std::clamp<int64_t>(get_int("gfx", "pressure_detail_percent", 90), 1, 100);
    // Multiplying instead of dividing avoids rounding: at 90% of a budget of 1000, usage 900 is
    // not over but 901 is. An unknown budget never counts as over.
    const bool over = f.budget != 0 && f.usage * 100 > f.budget * uint64_t(percent);
    // Only a change of the answer is logged, and at most 40 of them.
    if (over != detail_last.exchange(over) && detail_logs.fetch_add(1) < 40)
        log_message(
            LOG_INFO, "gfx",
            "video memory %s %lld%% of the OS budget (%.2f of %.2f GiB): new textures are stored %s ([gfx] "
            "pressure_detail)",
            over ? "over" : "back under", (long long)(f.budget ? f.usage * 100 / f.budget : 0),
            double(f.usage) / double(1ull << 30), double(f.budget) / double(1ull << 30),
            over ? "without their largest level" : "whole again");
    return over;
}

void set_pressure_detail_source(bool in_force, PressureDetailFigures (*source)()) {
    detail_forced.store(true);
    detail_forced_on.store(in_force);
    detail_source.store(source);
    // Makes the next call take a reading at once instead of waiting out the interval.
    detail_next_ms.store(0);
}

void drop_demoted_textures() {
    std::vector<DemotedTexture>& list = demoted_textures();
    // Taking records from the end leaves no gap to fill.
    while (!list.empty())
        drop_record(list, list.size() - 1);
}

void reset_residency_for_tests() {
    drop_demoted_textures();
    state() = PassState{};
    // The forced value itself may stay, as it is ignored while this flag is off.
    detail_forced.store(false);
    detail_source.store(nullptr);
    detail_next_ms.store(0);
    detail_last.store(false);
    reset_residency_settings_for_tests();
}

} // namespace zelk::nvn
