#pragma once
// NVN memory pools and buffers: the MemoryPool host object behind every live pool and its GPU
// address. The entry points of the pool and buffer families are the memory's (memory/pool_procs),
// which also ends a pool's GPU side when the object goes.
#include "gfx/nvn/api/nvn_object.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::nvn {

struct PoolGpu; // the pool's import plan (made by the pool import)

class MemoryPool;

// A range of a virtual pool backed by a physical pool.
struct VirtualMapping {
    uint64_t virtual_offset = 0;
    uint64_t size = 0;
    Ref<MemoryPool> physical;
    uint64_t physical_offset = 0;
};

class MemoryPool : public Obj {
  public:
    static constexpr uint32_t kType = kTypeMemoryPool;
    MemoryPool() : Obj(kType) {}
    ~MemoryPool() override;

    uint64_t storage = 0; // host (= guest) address; 0 for a virtual pool
    uint64_t size = 0;
    uint32_t flags = 0;
    uint64_t gpu_address = 0;
    uint8_t is_virtual = 0;
    uint8_t shader_code = 0;
    std::atomic<uint8_t> finalized{0};
    std::mutex mapping_mutex;
    std::vector<VirtualMapping> mappings;
    PoolGpu* gpu = nullptr;
    std::atomic<uint32_t> import_state{0};
    std::atomic<PoolGpu*> worker_gpu{nullptr};
};

inline constexpr uint32_t kPoolFlagVirtual = 0x200;
inline constexpr uint32_t kPoolFlagShaderCode = 0x40;
inline constexpr uint64_t kVirtualPoolBase = 0x200000000000ull;
inline constexpr uint64_t kBufferTag = 0x4E58425546ull;

// The game's 48-byte buffer object.
struct BufferObject {
    uint64_t gpu_address;
    uint64_t size;
    uint64_t pool_object;
    uint64_t tag;
    uint64_t unread[2];
};
static_assert(sizeof(BufferObject) == 48, "buffer objects are 48 bytes");

} // namespace zelk::nvn
