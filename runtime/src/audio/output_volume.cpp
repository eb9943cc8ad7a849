/*
 * Keeps the gain in one process-wide atomic, so threads set and read it without locking.
 */
#include "audio/output_volume.h"

#include <algorithm>
#include <atomic>

namespace zelk::audio {
namespace {
std::atomic<double> g_volume{1.0};
}

void set_audio_volume(double volume) {
    g_volume.store(std::clamp(volume, 0.0, 2.0));
}
double audio_volume() {
    return g_volume.load();
}

} // namespace zelk::audio
