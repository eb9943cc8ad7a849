#pragma once
// Set once, for the life of the process, when a shader that samples through the texture pools
// could not be made to mark what it samples: from then on no texture is demoted, since the
// residency passes can no longer tell which pool textures are in use.
#include <atomic>

namespace zelk::nvn {

extern std::atomic<bool> marking_failed;
// Sets the flag; the first call logs why demotion stops.
void note_marking_failed();

} // namespace zelk::nvn
