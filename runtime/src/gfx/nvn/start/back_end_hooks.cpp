#include "gfx/nvn/start/back_end_hooks.h"

#include "gfx/nvn/memory/camera_jitter.h"
#include "gfx/nvn/replay/draw_observer.h"
#include "gfx/upscale/scene_draws.h"
#include "gfx/upscale/scene_temporal.h"

#include <mutex>

namespace zelk::nvn {

void install_back_end_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The upscalers and frame generation watch the replayed draws and jitter their camera.
        set_draw_observer(gfx::upscale::draw_observer());
        set_camera_jitter_hooks({gfx::upscale::jitter_frame, gfx::upscale::jitter_memo});
    });
}

} // namespace zelk::nvn
