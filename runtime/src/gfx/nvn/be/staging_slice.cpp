/*
 * Carves aligned pieces off a submission's mapped upload buffer by moving a cursor forward: from
 * cursor 100, alignment 64 gives offset 128.
 */
#include "gfx/nvn/be/staging_slice.h"

namespace zelk::nvn::be {

StagingSlice alloc_staging_slice(Frame& frame, uint64_t bytes, uint64_t align) {
    SubmitSlot* s = frame.slot;
    if (!s || !s->upload.buffer || !s->upload.mapped || !bytes) return {};
    const uint64_t at = (s->upload_offset + align - 1) & ~(align - 1);
    // Subtracting from the capacity avoids the overflow that at + bytes could have.
    if (at > kUploadBytes || bytes > kUploadBytes - at) return {};
    s->upload_offset = at + bytes;
    return {s->upload.buffer, at, static_cast<uint8_t*>(s->upload.mapped) + at};
}

} // namespace zelk::nvn::be
