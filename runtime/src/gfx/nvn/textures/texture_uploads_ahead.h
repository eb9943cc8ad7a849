#pragma once
// Uploads ahead during loading screens: while the game loads, the render thread has spare time
// once a present, and uses it (within [nvn] load_uploads_ms) to upload textures whose background
// preparation has already finished, so that the first frames after the load do not stall on
// them. One implementation for the texture and the residency sides.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {
struct Frame;

// [nvn] load_uploads_ms: default 16; below 1 is off (0), above 1000 is 1000.
int64_t clamp_load_uploads_ms(int64_t value);
// The per-present step (render thread): the number of textures uploaded by this call.
size_t upload_textures_ahead(Frame& frame);
// Textures uploaded ahead so far in this process.
uint64_t textures_uploaded_ahead();

} // namespace zelk::nvn
