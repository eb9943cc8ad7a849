#pragma once
// The GPU context of the NVN back end as the entry points see it: submission serials, waits
// and finish. The render thread and its timeline semaphore are not built yet: without a GPU
// context every submission is answered by the stand-by counter, waits find nothing to wait
// for and finish has no work. A serial source (the GPU context once it runs, or a test's
// fake) answers the completed serial and the waits instead.
#include "gfx/nvn/nvn_object.h"

#include <cstdint>
#include <vector>

namespace zelk::gfx {
struct Device;
}
namespace zelk::play {
class FrameLimiter;
}

namespace zelk::nvn {
class Renderer;
}

namespace zelk::nvn::be {

class CmdList;

struct SerialSource {
    uint64_t (*completed)();                        // last completed serial, never decreasing
    bool (*wait)(uint64_t serial, uint64_t timeout_ns); // true when the serial completed in time
    void (*flush)(uint64_t serial);                  // submit batched work up to the serial
};
// Installs (or with null removes) the serial source; while one is installed the back end counts
// as running for the waits.
void set_serial_source(const SerialSource* source);

// True when the GPU side runs for the device (the stand-in accepts any device).
bool bring_up(gfx::Device* device, Renderer* renderer, play::FrameLimiter* limiter, bool keep_aspect);
bool gpu_context_running();

// Hands the lists to the render thread; gives the submission serial.
uint64_t submit(std::vector<Ref<CmdList>>& lists);
uint64_t last_submitted_serial();
uint64_t completed_serial();
bool wait_serial_timeout(uint64_t serial, uint64_t timeout_ns);
void request_batch_flush(uint64_t serial);
// Nanoseconds since the first call plus one second (monotonic).
uint64_t replay_clock_ns();
// Returns once all submitted work has completed and the deferred destroys have run.
void finish();

} // namespace zelk::nvn::be
