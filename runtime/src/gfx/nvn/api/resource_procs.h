#pragma once
// The registration batches of the resource-object families (textures and views, texels, texture
// and sampler pools, samplers, state objects) and the answers they share. The DLSS objects'
// batch is the recording's (record/dlss_net.h).
#include <cstdint>

namespace zelk::nvn {

// The raw storage class of (texture flags, NVN format).
uint32_t storage_class(uint32_t flags, int32_t format);
// nvnTextureCompare: same storage and the same shape (struct identity for dead structs).
bool textures_equal(uint64_t first_struct, uint64_t second_struct);

void register_texture_object_procs(); // builders, getters, views, texels, texture pools
void register_sampler_procs();        // sampler builders, samplers, sampler pools
void register_state_procs();

} // namespace zelk::nvn
