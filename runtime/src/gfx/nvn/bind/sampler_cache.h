#pragma once
// Vulkan samplers for NVN sampler state: one sampler per distinct (adjusted) key, kept for the
// back end's life; the player's forced anisotropy and level-of-detail bias applied on the way;
// the nearest built-in border colour without custom border colours; the dummy and reserved
// samplers. Render thread only.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

// The 72-byte sampler state, eighteen 32-bit fields compared as bit patterns.
using SamplerKey = SamplerRecord;
static_assert(sizeof(SamplerKey) == 18 * 4);

// The key of an empty pool entry: maximum level of detail 1000, anisotropy 1, the rest zero.
SamplerKey default_sampler_key();
bool same_key(const SamplerKey& a, const SamplerKey& b);

// Process-wide filter settings, written by the play layer when the player's settings apply.
void set_forced_anisotropy(int32_t anisotropy);
void set_lod_bias_offset(float bias); // clamped to -2..2
int32_t forced_anisotropy();
float lod_bias_offset();

// The key after the filter settings (what the Vulkan sampler is made from).
SamplerKey adjusted_sampler_key(const SamplerKey& key, int32_t anisotropy, float bias);
uint64_t sampler_key_hash(const SamplerKey& key);
// The create information of an adjusted key (border chain not included).
VkSamplerCreateInfo sampler_create_info(const SamplerKey& adjusted);

// The sampler of a key; null only when not even the dummy can be made.
VkSampler sampler_for(const SamplerKey& key);
VkBorderColor border_color(const SamplerKey& key);
VkSampler dummy_sampler();
// Linear filters, nearest mipmaps, clamp to edge: texture-only handles sampled as float.
VkSampler reserved_sampler();

// NVN values outside their tables, replaced by fixed defaults.
void count_unknown_enum();
uint64_t unknown_enum_count();

size_t sampler_cache_size();
// Destroys every sampler (the back end's tear-down); later calls make them again.
void release_samplers();

} // namespace zelk::nvn
