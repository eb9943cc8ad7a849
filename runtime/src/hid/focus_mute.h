#pragma once
// Whether the game's sound is muted because its window lacks the input focus. The play layer's
// per-frame hook and focus events write it; the device sink reads it through output_volume.
#include <atomic>

namespace zelk::hid {

std::atomic<bool>& audio_muted_unfocused();

} // namespace zelk::hid
