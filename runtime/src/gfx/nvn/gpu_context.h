#pragma once
// The GPU context as the entry points see it: the back end's render thread, serials and waits.
#include "gfx/nvn/be/gpu_context.h"

namespace zelk::nvn::be {

// The newest serial handed out (the stand-by counter while the back end is down).
inline uint64_t last_submitted_serial() {
    return last_assigned_serial();
}

} // namespace zelk::nvn::be
