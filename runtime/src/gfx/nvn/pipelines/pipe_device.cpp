#include "gfx/nvn/pipelines/pipe_device.h"

#include <atomic>

#include "gfx/nvn/pipelines/compute_pipelines.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/shaders/program_stages.h"

namespace zelk::nvn {

namespace {
std::atomic<gfx::Device*> g_device{nullptr};
}

void set_pipe_device(gfx::Device* device) {
    // The cache gauges exist from the first device to the end of the process.
    static PipelineGauges* gauges = device ? new PipelineGauges : nullptr;
    (void)gauges;
    if (device) {
        // From now on a linked compute program has its pipeline built ahead on the compute queue,
        // and a graphics program moves its recorded pipeline keys ahead in the prewarm.
        ProgramLinkHooks hooks = program_link_hooks();
        hooks.compute_prebuild = [](const ShaderInfo* shader) { compute_prebuild(shader); };
        hooks.prewarm_program_pipelines = [](const ShaderInfo* const* slots) {
            return !slots[5] && prewarm_on_program(slots) > 0;
        };
        set_program_link_hooks(hooks);
    }
    g_device.store(device, std::memory_order_release);
}
gfx::Device* pipe_device() {
    return g_device.load(std::memory_order_acquire);
}

} // namespace zelk::nvn
