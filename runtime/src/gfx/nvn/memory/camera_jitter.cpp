/*
 * Holds the one global set of jitter hooks: the setter copies it, the getter returns a reference.
 */
#include "gfx/nvn/memory/camera_jitter.h"

namespace zelk::nvn {
namespace {

CameraJitterHooks g_hooks;

} // namespace

void set_camera_jitter_hooks(const CameraJitterHooks& hooks) {
    g_hooks = hooks;
}

const CameraJitterHooks& camera_jitter_hooks() {
    return g_hooks;
}

} // namespace zelk::nvn
