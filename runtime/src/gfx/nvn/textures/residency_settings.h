#pragma once
// The residency settings and switches (each decided once for the process, with a reset for
// tests), the texture clock the residency passes stamp with, and the video-memory figures they
// read: the allocator's device-local heap, or a source a test puts in its place.
#include <cstdint>

namespace zelk::nvn {

struct ResidencySettings {
    int32_t percent = 80;        // pressure line
    uint32_t idle_s = 60;        // idle time before demotion
    uint32_t dim = 256;          // larger side a demotion keeps
    uint32_t restore_max = 8;    // textures restored per present
    uint32_t restore_mb = 8;     // MiB restored per present
    uint32_t catchup_ms = 2000;  // waits this long raise the restore budgets fourfold
    int32_t urgent_line = 92;    // max(92, percent)
    uint32_t urgent_idle_s = 10; // min(idle_s, 10)
};
const ResidencySettings& residency_settings();
// Restores paced by video-memory use, no demotion within 30 s of a restore.
bool residency_pacing();
// Whether the OS figure of video-memory use counts as pressure too.
bool residency_os_pressure_enabled();
// Textures unused this long (ms) are demoted below the pressure line too; 0: off.
uint32_t residency_trim_idle_ms();
// [gfx] residency_test_budget_mb in bytes (0: off).
uint64_t residency_test_budget_bytes();

// Milliseconds of the current frame's stamp, else of the process clock; never 0.
uint32_t now_ms();

// The device-local heap as the allocator sees it.
struct VideoHeapFigures {
    bool known = false;
    uint64_t block_bytes = 0, allocation_bytes = 0, usage = 0, budget = 0;
};
using VideoHeapSource = VideoHeapFigures (*)();
// Live percent: (usage - free space in blocks) of the budget, at most every 250 ms; -1 unknown.
int32_t vram_live_percent();
uint64_t vram_budget_bytes();
// Percent of the budget in use as residency counts it (test budget, OS figure), -1 when
// unknown; the budget it used goes to *budget_out.
int32_t residency_pressure(uint64_t* budget_out = nullptr);
int32_t residency_pressure_if_enabled();

// Tests: a fixed clock (0: the real one), another heap source (null: the allocator's), the OS
// figure in its place (negative: vram_used_percent), and every once-decided value forgotten.
void set_residency_clock(uint32_t ms);
void set_video_heap_source(VideoHeapSource source);
void set_os_used_percent_source(int32_t (*source)());
void reset_residency_settings_for_tests();

} // namespace zelk::nvn
