// The replay statistics' periods, lines and A/B switches. Most counts come from their owners'
// own counters (draw state, descriptor sets, GPU counters), taken as increases over the period.
#include "gfx/nvn/replay/replay_stats.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/text_append.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/replay/compute_guard.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"

#include <algorithm>
#include <cstdio>
#include <x86intrin.h>

namespace zelk::nvn {
namespace {

// What the owners had counted when the period began.
struct Baseline {
    // Each field is a running total of its owner. A new one needs a line in take_baseline and a
    // matching subtraction in fold_owners.
    uint64_t draws = 0, dispatches = 0, layout_lookups = 0, keys = 0, uniform_only = 0;
    uint64_t pushes_none = 0, pushes_full = 0, pushes_partial = 0, equal_binds = 0;
    BindStats binds;
    ResolveCounters resolves;
    GuardStats guard;
};

// Start of the running period: the present number, the TSC and the clock in nanoseconds. A tsc0 of
// 0 means that no period has started yet.
struct Period {
    uint64_t p0 = 0, tsc0 = 0, ns0 = 0;
    Baseline base;
};
Period g_period;

// Used at both ends of a period, so start and end are read from the same sources. It only reads;
// the owners' totals are left running.
Baseline take_baseline(ReplayState& rs) {
    Baseline b;
    const GpuCounterValues c = gpu_counters();
    b.draws = c[kCntDraws];
    b.dispatches = c[kCntDispatches];
    const DrawState& ds = draw_state();
    b.layout_lookups = ds.layout_lookups;
    b.keys = ds.keys_built;
    b.uniform_only = ds.uniform_only_rebinds;
    b.pushes_none = ds.pushes_none;
    b.pushes_full = ds.pushes_full;
    b.pushes_partial = ds.pushes_partial;
    b.equal_binds = rs.redundant_binds;
    b.binds = bind_stats();
    b.resolves = resolve_counters();
    b.guard = guard_stats();
    return b;
}

// The owners' increases since the period began, into the record.
void fold_owners(ReplayState& rs, ReplayStats& s, const Baseline& was) {
    const Baseline now = take_baseline(rs);
    auto& c = s.c;
    c[kRsDraws] += now.draws - was.draws;
    c[kRsDispatches] += now.dispatches - was.dispatches;
    c[kRsLayoutLookups] += now.layout_lookups - was.layout_lookups;
    c[kRsPipelineKeys] += now.keys - was.keys;
    c[kRsUniformOnlyRebinds] += now.uniform_only - was.uniform_only;
    c[kRsSet0None] += now.pushes_none - was.pushes_none;
    c[kRsSet0Full] += now.pushes_full - was.pushes_full;
    c[kRsSet0Partial] += now.pushes_partial - was.pushes_partial;
    // This total lives in ReplayState, which reset_replay_statics replaces whole, so it can fall
    // below the baseline. After a reset the current value is itself the increase: from 500 at the
    // start to 40 now adds 40, where a plain unsigned subtraction would wrap.
    c[kRsEqualBinds] +=
        now.equal_binds >= was.equal_binds ? now.equal_binds - was.equal_binds : now.equal_binds;
    c[kRsSets] += now.binds.calls - was.binds.calls;
    c[kRsSetsCached] += now.binds.hits - was.binds.hits;
    c[kRsSetWrites] += now.binds.writes - was.binds.writes;
    c[kRsSetUpdateTicks] += now.binds.cycles - was.binds.cycles;
    c[kRsTscReads] += now.binds.clock_reads - was.binds.clock_reads;
    // Descriptor-set misses: layout change, image, uniform moved, uniform range, other.
    static constexpr int kMissTo[5] = {kRsMissNewLayout, kRsMissTextures, kRsMissUniformBuffers,
                                       kRsMissUniformOffsets, kRsMissOther};
    for (int i = 0; i < 5; ++i)
        c[kMissTo[i]] += now.binds.misses[i] - was.binds.misses[i];
    c[kRsTexResolves] += now.resolves.texture_uncached - was.resolves.texture_uncached;
    c[kRsImgResolves] += now.resolves.image_uncached - was.resolves.image_uncached;
    c[kRsResolveMemoHits] += now.resolves.memo_hits - was.resolves.memo_hits;
    c[kRsOutShort] += now.guard.short_checks - was.guard.short_checks;
    c[kRsOutFullProgram] += now.guard.full_program - was.guard.full_program;
    c[kRsOutFullGeneration] += now.guard.full_generation - was.guard.full_generation;
    c[kRsOutFullUnmemoised] += now.guard.full_unmemoised - was.guard.full_unmemoised;
}

// Both clocks are read next to each other, so that they span the same time and their ratio gives
// the length of a tick.
void start_period(ReplayState& rs, uint64_t present) {
    g_period.p0 = present;
    g_period.tsc0 = __rdtsc();
    g_period.ns0 = now_ns();
    g_period.base = take_baseline(rs);
    auto& c = replay_stats_record().c;
    // Clears the counters below kRsSet0Writes; replay_stats_step clears those from there on after
    // a report. The order of the enum therefore decides which of the two clears a counter.
    std::fill(c, c + kRsSet0Writes, 0);
}

} // namespace

ReplayStats& replay_stats_record() {
    static ReplayStats s;
    return s;
}

// The length is counted in presents. Zero or less makes replay_stats_step do nothing.
int64_t replay_stats_period() {
    return replay_settings().replay_stats;
}

// Whether to measure is settled here and kept as a counter of -1 when off, so a timer cannot start
// without ending. The start time is derived from counter_, which must therefore be declared before
// start_ in the class.
RstatsTimer::RstatsTimer(RstatsCounter counter)
    : counter_(replay_stats_on() ? counter : -1), start_(counter_ >= 0 ? __rdtsc() : 0) {}

RstatsTimer::~RstatsTimer() {
    if (counter_ < 0) return;
    auto& c = replay_stats_record().c;
    c[counter_] += __rdtsc() - start_;
    // One read at construction and one here, counted so that the report can estimate what the
    // measuring itself costs.
    c[kRsTscReads] += 2;
}

// Times a run of consecutive steps with one read per boundary: eight steps take 9 reads, where
// eight separate timers would take 16. As in the timer, last_ depends on on_ being initialised
// first.
RstatsChain::RstatsChain() : on_(replay_stats_on()), last_(on_ ? __rdtsc() : 0) {
    if (on_) ++replay_stats_record().c[kRsTscReads];
}

// Charges the time since the previous mark, or since construction, to the counter, so a mark goes
// after the work it names. Time after the last mark is charged to nothing.
void RstatsChain::mark(RstatsCounter counter) {
    if (!on_) return;
    const uint64_t now = __rdtsc();
    auto& c = replay_stats_record().c;
    c[counter] += now - last_;
    ++c[kRsTscReads];
    // The same reading ends one step and begins the next, leaving no gap; the bookkeeping above
    // falls into the next step.
    last_ = now;
}

void rstats_count(RstatsCounter counter, uint64_t n) {
    if (replay_stats_on()) replay_stats_record().c[counter] += n;
}

// Builds the report from its arguments alone, with f the frames in the period and u the
// microseconds per TSC tick. The caller must pass a nonzero f, as every per-frame figure divides
// by it.
std::string replay_stats_lines(const ReplayStats& s, double f, double u, const RstatsInputs& in) {
    const auto& c = s.c;
    auto pf = [&](int i) { return double(c[i]) / f; };
    // Ticks to milliseconds per frame: 240,000,000 ticks at 0.0005 us are 120 ms, which over 60
    // frames is 2 ms.
    auto ms = [&](uint64_t v) { return double(v) * u / 1000.0 / f; };
    const double draws = double(c[kRsDraws]);
    // Microseconds per draw, not per frame; a period without draws gives 0 instead of dividing by
    // zero.
    auto pd = [&](uint64_t v) { return draws > 0 ? double(v) * u / draws : 0.0; };
    uint64_t setup = 0;
    // Sums a range of the enum, both ends included, so a counter placed between these two joins
    // the draw setup time.
    for (int i = kRsHeadTicks; i <= kRsVbTicks; ++i)
        setup += c[i];
    const double replay = ms(c[kRsReplayTicks]);
    // What the timed parts do not explain. It is right only while those parts lie inside the
    // replay time and do not overlap, and it is not clamped.
    const double rest =
        replay - ms(setup) - ms(c[kRsCallTicks]) - ms(c[kRsOutTicks]) - ms(c[kRsDispatchTicks]);
    const double sets = double(c[kRsSets]), checks = double(c[kRsBindChecks]);
    // Text and arguments are matched by position, so a figure must be added at the same place in
    // both. The line breaks that replay_stats_step splits on are added between the blocks, not
    // inside them.
    std::string out = diag::format_text(
        "%.0f frames: replay %.2f ms/frame = draw setup %.2f + call %.2f + out %.2f + dispatch %.2f + rest "
        "%.2f | %.0f draws/frame "
        "(%.0f desc, %.0f pipe, %.0f layouts, %.0f keys), %.0f dispatches | per draw us: head %.2f prep %.2f "
        "fb %.2f pass %.2f "
        "pipe %.2f dyn %.2f sets %.2f (alloc+update %.2f) vb %.2f call %.2f out %.2f | sets/frame %.0f "
        "(%.1f%% cached, %.0f "
        "writes) | resolves/frame tex %.0f img %.0f (memo %.0f) | binds/frame %.0f (%.1f%% same) | set "
        "misses/frame: new layout "
        "or submission %.0f, only uniform offsets %.0f, only uniform buffers %.0f, textures %.0f, other %.0f "
        "| pool looks/frame "
        "%.1f, full scans/frame %.2f | rt_check %llu checked, %llu mismatches | uniform-only rebinds/frame "
        "%.0f | lean %d: set 0 "
        "pushes/frame full %.0f, changed only %.0f, none %.0f (%.0f writes)",
        f, replay, ms(setup), ms(c[kRsCallTicks]), ms(c[kRsOutTicks]), ms(c[kRsDispatchTicks]), rest,
        pf(kRsDraws), pf(kRsDescRefreshes), pf(kRsProgramChanges), pf(kRsLayoutLookups), pf(kRsPipelineKeys),
        pf(kRsDispatches), pd(c[kRsHeadTicks]), pd(c[kRsPrepTicks]), pd(c[kRsFbTicks]), pd(c[kRsPassTicks]),
        pd(c[kRsPipeTicks]), pd(c[kRsDynTicks]), pd(c[kRsSetsTicks]), pd(c[kRsSetUpdateTicks]),
        pd(c[kRsVbTicks]), pd(c[kRsCallTicks]), pd(c[kRsOutTicks]), pf(kRsSets),
        sets > 0 ? 100.0 * double(c[kRsSetsCached]) / sets : 0.0, pf(kRsSetWrites), pf(kRsTexResolves),
        pf(kRsImgResolves), pf(kRsResolveMemoHits), pf(kRsBindChecks),
        checks > 0 ? 100.0 * double(c[kRsEqualBinds]) / checks : 0.0, pf(kRsMissNewLayout),
        pf(kRsMissUniformOffsets), pf(kRsMissUniformBuffers), pf(kRsMissTextures), pf(kRsMissOther),
        double(in.pool_lookups) / f, double(in.pool_rescans) / f, (unsigned long long)in.rt_checked,
        (unsigned long long)in.rt_mismatches, pf(kRsUniformOnlyRebinds), in.lean, pf(kRsSet0Full),
        pf(kRsSet0Partial), pf(kRsSet0None), pf(kRsSet0Writes));
    // Reads times cycles per read, turned into milliseconds per frame: 600,000 reads at 20 cycles
    // and 0.0005 us per cycle are 6 ms, or 0.1 ms over each of 60 frames.
    const double own = in.tsc_cycles * double(c[kRsTscReads]) * u / 1000.0 / f;
    out += "\n" + diag::format_text("stats' own cost: %.0f TSC reads/frame (%.1f a draw) at %.1f cycles each "
                                    "= %.2f ms/frame, inside the "
                                    "replay total above: the replay without them is about %.2f ms/frame. A "
                                    "lower bound: reads in flight "
                                    "also hold up the work around them, so time a run with replay_stats off "
                                    "too (the session line) before "
                                    "comparing these totals with a frame budget",
                                    pf(kRsTscReads), draws > 0 ? double(c[kRsTscReads]) / draws : 0.0,
                                    in.tsc_cycles, own, std::max(0.0, replay - own));
    out += "\n" + diag::format_text(
                      "out_prog_dirty %d: out passes/frame: short %.0f, full %.0f (program bind or reset "
                      "%.0f, generation %.0f, "
                      "unmemoised %.0f) | program binds/frame %.0f, slots marked by them %.0f",
                      in.out_prog_dirty, pf(kRsOutShort),
                      double(c[kRsOutFullProgram] + c[kRsOutFullGeneration] + c[kRsOutFullUnmemoised]) / f,
                      pf(kRsOutFullProgram), pf(kRsOutFullGeneration), pf(kRsOutFullUnmemoised),
                      pf(kRsProgramBinds), pf(kRsProgramBindSlots));
    return out;
}

// Meant to be called with a rising present number. The first call only opens a period; later ones
// return until it is long enough, then report and open the next.
void replay_stats_step(ReplayState& rs, uint64_t present) {
    const int64_t n = replay_stats_period();
    if (n <= 0) return;
    if (!g_period.tsc0) {
        start_period(rs, present);
        return;
    }
    // A period can run longer than asked, so the real distance is used as the frame count: a start
    // at 100, a length of 60 and a call at 163 report 63 frames. It is at least n, hence never
    // zero.
    if (present < g_period.p0 + uint64_t(n)) return;
    ReplayStats& s = replay_stats_record();
    // Has to come before the lines are built, since the owners' counts enter the record only here.
    fold_owners(rs, s, g_period.base);
    const double frames = double(present - g_period.p0);
    const double secs = double(now_ns() - g_period.ns0) / 1e9;
    const uint64_t ticks = __rdtsc() - g_period.tsc0;
    // Measures the tick against the clock: 2,000,000,000 ticks in one second make 0.0005 us each.
    // If either span is 0 the result is 0, and the times print as 0.
    const double u = secs > 0 && ticks ? secs * 1e6 / double(ticks) : 0.0;
    RstatsInputs in;
    in.rt_checked = rt_check_count();
    in.rt_mismatches = rt_check_mismatches();
    DrawState& ds = draw_state();
    // Read before the switch below flips it, so the report names the setting the period ran with.
    in.lean = ds.settings.lean_draws ? 1 : 0;
    in.tsc_cycles = tsc_read_cost();
    const std::string lines = replay_stats_lines(s, frames, u, in);
    size_t at = 0;
    // Logs each line separately. For "ab\ncd" the pieces start at 0 and 3, and the next start, 6,
    // is past the size and ends the loop.
    while (at <= lines.size()) {
        const size_t end = std::min(lines.find('\n', at), lines.size());
        log_text(LOG_INFO, "nvn.rstats", "replay statistics", lines.substr(at, end - at).c_str());
        at = end + 1;
    }
    std::fill(s.c + kRsSet0Writes, s.c + kRsCounterCount, 0);
    // The output guard's program flag is not kept by this replay yet (always unread): nothing
    // to flip for [nvn] out_prog_ab.
    static const bool lean_ab = get_int("nvn", "lean_ab", 0) > 0;
    // Flipped between periods, so that each one runs under a single setting and neighbouring
    // reports can be compared.
    if (lean_ab) ds.settings.lean_draws = !ds.settings.lean_draws;
    // Comes last, which keeps the cost of building and logging the report out of the new period.
    start_period(rs, present);
}

} // namespace zelk::nvn
