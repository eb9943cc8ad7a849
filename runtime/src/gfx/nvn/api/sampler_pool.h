#pragma once
// Samplers as the pools keep them: the record made from a sampler's 48 bytes of state (the key
// of the Vulkan sampler cache), and the sampler pool, the runtime's copy of the console's sampler
// descriptor pool, read by the render side under its shared lock.
#include "gfx/nvn/api/nvn_object.h"

#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace zelk::nvn {

class MemoryPool;

// Offsets of the sampler state (at 0 of a sampler, at 8 of a sampler builder).
struct SamplerOffsets {
    static constexpr uint64_t min_filter = 0, mag_filter = 1, wrap_s = 2, wrap_t = 3, wrap_r = 4,
                              compare_mode = 5, compare_func = 6, reduction = 7, min_lod = 8, max_lod = 12,
                              lod_bias = 16, max_anisotropy = 20, border = 24, border_kind = 40,
                              lod_snap = 44;
    static constexpr uint64_t builder_state = 8;
};

struct SamplerRecord {
    uint32_t min_filter, mag_filter, wrap_s, wrap_t;
    uint32_t wrap_r;
    float min_lod, max_lod;
    float lod_bias;
    float lod_snap;
    uint32_t compare_mode, compare_func;
    uint8_t border[16];
    uint32_t border_kind;
    float max_anisotropy;
    uint32_t reduction;
};
static_assert(sizeof(SamplerRecord) == 72);

// The record of the state at a guest address; all zero for a null address.
SamplerRecord sampler_record(uint64_t state);
// The record of a builder's state (offset 8); all zero for a null builder.
SamplerRecord sampler_from_builder(uint64_t builder);

class SamplerPool : public Obj {
  public:
    static constexpr uint32_t kType = kTypeSamplerPool;
    SamplerPool() : Obj(kType) {}

    Ref<MemoryPool> memory_pool; // dropped by Finalize under the exclusive lock
    int64_t offset = 0;
    int32_t count = 0;
    std::vector<SamplerRecord> entries;
    std::vector<uint8_t> registered;
    uint64_t registrations = 0;
    std::vector<uint32_t> recent_ids;
    size_t registered_entries = 0;
    mutable std::shared_mutex lock;
};

bool sampler_pool_initialize(uint64_t pool_struct, uint64_t memory_pool_struct, int64_t offset,
                             int32_t count);
void sampler_pool_register(uint64_t pool_struct, int32_t id, const SamplerRecord& record);
void sampler_pool_finalize(uint64_t pool_struct);

} // namespace zelk::nvn
