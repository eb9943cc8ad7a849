#pragma once
// Where the render thread's replay time goes, with [nvn] replay_stats = N above 0: counters in
// time-stamp-counter ticks and counts, three "nvn.rstats" lines every N presents, and the A/B
// switches flipped at each print. Render thread only; nothing is counted with N at 0.
#include <cstdint>
#include <string>

namespace zelk::nvn {

struct ReplayState;

enum RstatsCounter : int {
    kRsHeadTicks = 0,
    kRsPrepTicks,
    kRsFbTicks,
    kRsPassTicks,
    kRsPipeTicks,
    kRsDynTicks,
    kRsSetsTicks,
    kRsVbTicks,
    kRsCallTicks,
    kRsOutTicks,
    kRsDispatchTicks,
    kRsReplayTicks,
    kRsSetUpdateTicks,
    kRsDraws,
    kRsDescRefreshes,
    kRsUniformOnlyRebinds,
    kRsProgramChanges,
    kRsSets,
    kRsSetsCached,
    kRsSetWrites,
    kRsTexResolves,
    kRsImgResolves,
    kRsResolveMemoHits,
    kRsBindChecks,
    kRsEqualBinds,
    kRsLayoutLookups,
    kRsPipelineKeys,
    kRsDispatches,
    kRsMissNewLayout,
    kRsMissUniformOffsets,
    kRsMissUniformBuffers,
    kRsMissTextures,
    kRsMissOther,
    kRsOutShort,
    kRsOutFullProgram,
    kRsOutFullGeneration,
    kRsOutFullUnmemoised,
    kRsProgramBinds,
    kRsProgramBindSlots,
    kRsTscReads,
    kRsSet0Writes,
    kRsSet0None,
    kRsSet0Partial,
    kRsSet0Full,
    kRsCounterCount
};
static_assert(kRsCounterCount == 44);

struct ReplayStats {
    uint64_t c[kRsCounterCount] = {};
};
ReplayStats& replay_stats_record();
// [nvn] replay_stats, read once: 0 or below is off.
int64_t replay_stats_period();
inline bool replay_stats_on() {
    return replay_stats_period() > 0;
}

// A timing point: adds its interval to the counter and 2 to the reads (nothing when off).
class RstatsTimer {
  public:
    explicit RstatsTimer(RstatsCounter counter);
    ~RstatsTimer();
    RstatsTimer(const RstatsTimer&) = delete;
    RstatsTimer& operator=(const RstatsTimer&) = delete;

  private:
    int counter_;
    uint64_t start_;
};

// Chained timing points of one section in steps: each mark adds the time since the previous
// point to its counter and one read (the first point is one read too; nothing when off).
class RstatsChain {
  public:
    RstatsChain();
    void mark(RstatsCounter counter);

  private:
    bool on_;
    uint64_t last_;
};
// Adds to a count counter when the statistics are on.
void rstats_count(RstatsCounter counter, uint64_t n = 1);

// Called by begin_replay with the present count: starts a period or, N presents on, prints.
void replay_stats_step(ReplayState& rs, uint64_t present);

// Values the lines read besides the record (set by their owners; -1: out_prog_dirty unread).
struct RstatsInputs {
    uint64_t pool_lookups = 0, pool_rescans = 0;
    uint64_t rt_checked = 0, rt_mismatches = 0;
    int lean = 0;
    int out_prog_dirty = -1;
    double tsc_cycles = 0; // cycles of one time-stamp-counter read
};
// The three lines for F frames over S seconds at u microseconds a tick (tests check them).
std::string replay_stats_lines(const ReplayStats& s, double frames, double us_per_tick,
                               const RstatsInputs& in);

} // namespace zelk::nvn
