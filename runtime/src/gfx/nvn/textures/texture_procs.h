#pragma once
// The texture builder, texture getter and texture view entry points, with the texel and texture
// pool entry points registered in the same batch.
#include <cstdint>

namespace zelk::nvn {

// The raw storage class of (texture flags, NVN format).
uint32_t storage_class(uint32_t flags, int32_t format);
// nvnTextureCompare: same storage and the same shape (struct identity for dead structs).
bool textures_equal(uint64_t first_struct, uint64_t second_struct);

void register_texture_object_procs(); // builders, getters, views, texels, texture pools

} // namespace zelk::nvn
