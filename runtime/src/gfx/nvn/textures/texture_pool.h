#pragma once
// The texture pool: the runtime's copy of the console's texture descriptor pool. Each entry
// holds a counted reference to a texture and the decoded view it was registered with; readers
// on the render side hold the pool's lock shared.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/api/nvn_object.h"

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

namespace zelk::nvn {

class MemoryPool;
class Texture;

struct TexturePoolEntry {
    Ref<Texture> texture;
    TextureViewDesc view{};
    uint8_t has_view = 0;
    uint8_t registered = 0;
};

class TexturePool : public Obj {
  public:
    static constexpr uint32_t kType = kTypeTexturePool;
    TexturePool();
    ~TexturePool() override;

    Ref<MemoryPool> memory_pool; // dropped by Finalize under the exclusive lock
    int64_t offset = 0;
    int32_t count = 0;
    std::vector<TexturePoolEntry> entries;
    uint64_t registrations = 0;
    std::vector<uint32_t> recent_ids;
    size_t registered_entries = 0;
    mutable std::shared_mutex lock;
};

// Every live texture pool, in the order they were made, under the registry's lock (take a
// pool's own lock to read its entries).
void for_each_texture_pool(const std::function<void(TexturePool&)>& fn);

// Milliseconds of the steady clock since its first use, plus 1 (0 means never stamped).
uint32_t ms_stamp();

// Bodies of the pool entry points (also used by tests and the demo through the thunks).
bool texture_pool_initialize(uint64_t pool_struct, uint64_t memory_pool_struct, int64_t offset,
                             int32_t count);
void texture_pool_register(uint64_t pool_struct, int32_t id, uint64_t texture_struct, uint64_t view);
void texture_pool_finalize(uint64_t pool_struct);

void register_texture_pool_procs();

} // namespace zelk::nvn
