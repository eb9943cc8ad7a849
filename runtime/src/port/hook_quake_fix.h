#pragma once
// The cutscene-quake frame-rate fix: a mid-function hook in the main module that runs the
// game's quake step only on the 30 Hz ticks when frames come faster. The frame-rate fixes of
// the game port layer register it and hand over what it reads of them.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk::port {

inline constexpr uint64_t kQuakeSiteOffset = 0x11EA5CC;
inline constexpr uint64_t kQuakeStepOffset = 0x11EB084;
inline constexpr int kQuakeFixGroup = 4;

struct QuakeFixSources {
    double (*frame_fix_scale)(int group) = nullptr; // >= 0.999: no scaling needed
    bool (*step_due)() = nullptr;                   // a 30 Hz step falls in this frame
    std::atomic<uint64_t>* counters = nullptr;      // the fixes' ten statistics counters
    uint64_t main_base = 0;                         // 0: the title's game base
};
void set_quake_fix_sources(const QuakeFixSources& sources);

int32_t cutscene_quake_fix(GuestContext* ctx, uint64_t site, void* user);

} // namespace zelk::port
