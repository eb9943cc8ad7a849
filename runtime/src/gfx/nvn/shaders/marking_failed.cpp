/*
 * Holds the process-wide flag and raises it; the atomic exchange lets just one of several racing
 * callers write the warning.
 */
#include "gfx/nvn/shaders/marking_failed.h"

#include "core/log.h"

namespace zelk::nvn {

std::atomic<bool> marking_failed{false};

void note_marking_failed() {
    if (marking_failed.exchange(true)) return;
    log_message(LOG_WARN, "nvn.resid",
                "a shader that samples through the texture pools could not be marked: textures are no longer "
                "demoted ([gfx] residency)");
}

} // namespace zelk::nvn
