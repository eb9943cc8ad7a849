/*
 * Cuts aligned slices from the submission's upload buffer by advancing its cursor, and turns to
 * staging_for when that buffer is absent or full.
 */
#include "gfx/nvn/textures/staging_slice.h"

namespace zelk::nvn {

StagingSlice alloc_staging_slice(Frame& frame, uint64_t bytes, uint64_t align) {
    if (!align) align = 16;
    SubmitSlot* s = frame.slot;
    if (!bytes) return {};
    if (!s || !s->upload.buffer || !s->upload.mapped) return staging_for(frame, bytes + align);
    const uint64_t at = (s->upload_offset + align - 1) & ~(align - 1);
    // Testing at first keeps the subtraction from wrapping.
    if (at > kUploadBytes || bytes > kUploadBytes - at) return staging_for(frame, bytes + align);
    s->upload_offset = at + bytes;
    return {s->upload.buffer, at, static_cast<uint8_t*>(s->upload.mapped) + at, bytes};
}

} // namespace zelk::nvn
