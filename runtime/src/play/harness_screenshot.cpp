#include "play/harness_screenshot.h"

#include <cstring>

#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "play/play_runtime.h"

namespace zelk::play {

bool harness_screenshot(const char* path, void*) {
    nvn::Renderer* r = play_runtime().renderer;
    if (!r || !r->vk || !path || !*path) return false;
    if (platform::file_exists(path)) platform::remove_file(path);
    if (std::strstr(path, "nvntrace_") && nvn::gpu_ctx()) nvn::request_trace();
    // One request slot per renderer: a request made now would replace one not yet served.
    for (int i = 0; i < 200 && gfx::screenshot_pending(*r->vk); ++i)
        platform::sleep_ns(5000000);
    nvn::request_screenshot(r, path);
    return true;
}

bool host_screenshot(const char* path) {
    return harness_screenshot(path, nullptr);
}

} // namespace zelk::play
