#include "play/harness_screenshot.h"

#include <cstring>

#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "platform/process.h"
#include "play/play_runtime.h"

namespace zelk::play {

bool harness_screenshot(const char* path, void*) {
    nvn::Renderer* r = play_runtime().renderer;
    if (!r || !r->vk || !path || !*path) return false;
    if (platform::file_exists(path)) platform::remove_file(path);
    if (std::strstr(path, "nvntrace_") && nvn::gpu_ctx()) nvn::request_trace();
    // The renderer queues a shot behind one not yet served: no wait here, where the game's
    // thread would hold back the very presents that serve it.
    nvn::request_screenshot(r, path);
    return true;
}

bool host_screenshot(const char* path) {
    return harness_screenshot(path, nullptr);
}

} // namespace zelk::play
