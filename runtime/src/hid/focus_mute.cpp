/*
 * Holds one process-wide atomic flag that starts as not muted.
 */
#include "hid/focus_mute.h"

namespace zelk::hid {

std::atomic<bool>& audio_muted_unfocused() {
    static std::atomic<bool> muted{false};
    return muted;
}

} // namespace zelk::hid
