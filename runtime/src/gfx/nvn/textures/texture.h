#pragma once
// The back end's texture object: what nvnTextureInitialize makes of the game's texture builder
// (description, storage layout facts, where the content comes from), the storage registry by
// which CPU writes and shared storage find textures, and the texture's end.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zelk::nvn {

class MemoryPool;
struct NvnFormatInfo;
struct PreparedTexture;
struct PrepPass;
namespace gpu {
struct TexGpu;
}

class Texture : public Obj {
  public:
    static constexpr uint32_t kType = kTypeTexture;
    Texture() : Obj(kType) {}
    ~Texture() override;

    TextureDesc desc;
    const NvnFormatInfo* format_row = nullptr;
    uint64_t host_address = 0; // guest address of the storage, 0 without directly addressed storage
    Ref<MemoryPool> virtual_pool;
    uint64_t virtual_offset = 0;
    uint8_t host_backed = 0; // placed past its pool's end: GPU memory of its own
    MemoryPool* backing_pool = nullptr;
    int64_t backing_offset = 0;
    uint64_t storage_size = 0;
    uint32_t block_height = 0; // GOBs of level 0, 0 for linear storage
    uint8_t block_linear = 0;
    uint8_t display = 0;
    uint8_t no_access = 0;
    uint8_t write_watched = 0;
    uint32_t level_count = 1;
    uint32_t layer_count = 1;
    uint32_t id = 0;
    std::atomic<uint8_t> dirty{1};
    std::atomic<uint8_t> finalized{0};
    // Content synchronisation state.
    std::atomic<uint32_t> sync_word{0};
    std::atomic<uint32_t> write_generation{0};
    std::atomic<uint8_t> state_flags{0};
    std::atomic<uint32_t> schedule_word{0};
    std::atomic<uint32_t> standin_mark{0};
    std::atomic<uint32_t> image_format{0};
    gpu::TexGpu* gpu = nullptr;
    uint8_t gpu_released = 0;
    // State of the preparation, transcoding, residency and cache code.
    uint32_t prep_state = 2;
    uint8_t prep_bytes[64] = {};
    uint32_t prep_mark = 0xffffffffu;
    std::vector<uint8_t> owned;
    uint8_t prep_flag = 1;
    std::atomic<uint32_t> registered_ms{0}; // ms_stamp of the latest texture pool registration
    // Byte ranges of the storage written since they were last uploaded, or all of it: sparse
    // textures upload only these. Under dirty_mutex.
    std::mutex dirty_mutex;
    std::vector<std::pair<uint64_t, uint64_t>> dirty_ranges;
    uint8_t whole_dirty = 1;

    // prepare_texture_content under a fault guard: a fault while reading the storage or making
    // the content sets *crashed and fails the preparation instead of ending the process.
    bool prepare(uint32_t image_format, PreparedTexture& out, const PrepPass& pass, bool* crashed) const;
};

// Bumped at every texture initialisation and CPU-write notice.
uint64_t texture_epoch();
uint64_t bump_texture_epoch();

void register_texture_storage(Texture* texture);
void unregister_texture_storage(Texture* texture);
void forget_virtual_texture(Texture* texture);
// The largest storage of the addressed textures registered now (0 when none).
uint64_t largest_registered_storage();
// Every registered addressed texture whose storage overlaps [begin, end), in address order,
// each with a counted reference while the callback runs (the registry lock is not held then).
void for_each_texture_overlapping(uint64_t begin, uint64_t end, const std::function<void(Texture&)>& fn);
// Entries of the registry: addressed textures, textures in virtual pools, and host-backed
// textures (placed past their pool's end), each under the registry mutex.
struct TextureRegistrySizes {
    size_t addressed = 0, virtual_pool = 0, host_backed = 0;
};
TextureRegistrySizes texture_registry_sizes();
// The registered textures of the virtual pool whose storage overlaps [begin, end) of the pool.
std::vector<Ref<Texture>> textures_in_virtual_pool(const MemoryPool* pool, uint64_t begin, uint64_t end);
// Every registered texture (addressed, host-backed and virtual), each with a counted reference.
std::vector<Ref<Texture>> snapshot_textures();

// The texture's guest memory holds content newer than its image.
bool cpu_written(const Texture& t);

// Visits, under the registry mutex and in insertion order, the textures registered under the
// same key as this one (its host address, or its backing pool and offset); stops at a true answer.
void for_each_same_storage(const Texture* texture, const std::function<bool(Texture&)>& fn);

// Hands a finalized texture's GPU side back on the render thread.
namespace gpu {
void release_texture_gpu(Texture* texture);
}
// The render-thread body of that hand-back.
void detach_texture_gpu(Texture* texture);
// Back-end tear-down: every registered texture the game still holds gives its image back while
// the device lives, and makes a new one from its storage when a later device draws with it.
void release_live_texture_gpus();

// The registration batch of nvnTextureInitialize and nvnTextureFinalize.
void register_texture_procs();

} // namespace zelk::nvn
