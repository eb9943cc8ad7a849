#pragma once
// The device, queue, sync and event entry points: queues hand their lists to the render thread
// (gpu_context), syncs wait for its serials.
#include <cstdint>

namespace zelk::nvn {

// Command handles that nvnQueueSubmitCommands did not find, since the process began.
uint64_t unknown_submit_handles();

void register_device_procs();

} // namespace zelk::nvn
