#pragma once
// The prewarm: whole pipelines of the keys earlier runs recorded, built on background threads
// before the draws need them. The most recently used keys are queued at start-up (the boot
// queue, cut to a budget on PCs whose memory limits are scaled); the rest move to the front
// when the game sets a program that uses them. A draw's miss asks here first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct PipeUpgrade;
struct ProgLayout;

void start_prewarm();
// The draw side: true with a finished pipeline. `parts_ready` and `upgrade` let the draw link
// from library parts now and take the whole pipeline later; `defer` (when given) asks the
// draw to skip itself instead of waiting on a running build.
bool prewarm_take(const GraphicsKey& key, VkPipeline& pipeline, const std::function<bool()>& parts_ready,
                  std::shared_ptr<PipeUpgrade>* upgrade, bool* defer);
// The game set a program (slots: vertex, fragment, geometry, tess control, tess eval);
// returns the number of recorded keys moved ahead.
size_t prewarm_on_program(const ShaderInfo* const* slots);
// Records a key a draw missed (render thread).
void record_key(const GraphicsKey& key);
void stop_prewarm();
bool prewarm_running();
// 0: no limit.
uint64_t prewarm_budget();
// The budget for a setting text, with the scaled-limit default `automatic`.
uint64_t prewarm_budget_for(const std::string& text, uint64_t automatic);

struct PrewarmCounts {
    uint64_t recorded, loaded, queued, moved_ahead, not_moved, built, failed, taken, waited, linked,
        taken_over, skipped;
    double waited_ms;
    size_t boot_count, left_out, workers;
    uint32_t session;
    bool rewarm_on;
};
PrewarmCounts prewarm_counts();

// For tests: waits until the boot queue is empty and no worker is building.
void prewarm_wait_idle();
// For tests: the cache rewarm's waits (2 s between looks at the prewarm, 20 s of quiet after it
// went idle), and a wait for its end (false when no rewarm runs or the prewarm stopped first).
void set_rewarm_waits(std::chrono::milliseconds look, std::chrono::milliseconds quiet);
bool prewarm_wait_rewarm();

} // namespace zelk::nvn
