#include "gfx/nvn/pipe/pipe_device.h"

#include <atomic>

#include "gfx/nvn/pipe/pipe_stats.h"

namespace zelk::nvn::be {

namespace {
std::atomic<gfx::Device*> g_device{nullptr};
}

void set_pipe_device(gfx::Device* device) {
    // The cache gauges exist from the first device to the end of the process.
    static PipelineGauges* gauges = device ? new PipelineGauges : nullptr;
    (void)gauges;
    g_device.store(device, std::memory_order_release);
}
gfx::Device* pipe_device() { return g_device.load(std::memory_order_acquire); }

} // namespace zelk::nvn::be
