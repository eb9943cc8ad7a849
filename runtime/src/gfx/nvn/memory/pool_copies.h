#pragma once
// The services that keep the device-local copies of hot pool ranges (the pool mirror) within
// bounds: the per-present caps on new copies, the give-back of idle copies, the 64 MiB spare
// chunk made ahead on a thread of its own, and the mirror's gauges. The mirror records are the
// pool mirror's; until it exists the record here is the part of it these services read.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct PoolGpu;

struct CopyCap {
    const char* key;
    int64_t cap = -1; // -1 until the key is read; 0: no cap
    uint32_t present = 0;
    uint32_t count = 0;
    uint64_t refused = 0;
};
CopyCap& mirror_chunks_cap(); // [nvn] mirror_chunks_per_present
CopyCap& mirror_new_cap();    // [nvn] mirror_new_per_present
bool allow_pool_copy(CopyCap& cap);

inline constexpr uint64_t kMirrorChunkPages = 16384; // 64 MiB of 4 KiB pages

struct MirrorChunk {
    gfx::Buffer buffer;
    uint32_t last_use_ms = 0; // 0: never
};
// One mirrored plan, as far as eviction reads and clears it (the pool mirror derives from it).
struct MirrorRecord {
    virtual ~MirrorRecord() = default;
    // A chunk's pages [first, end) were given back: they may no longer be bound from the copy.
    virtual void chunk_given_back(uint64_t first, uint64_t end);
    // Ends the record when its plan goes: frees the chunks and the record itself.
    virtual void release();
    uint64_t pages = 0;
    std::vector<MirrorChunk> chunks;
    std::vector<uint64_t> page_bits[4];
    std::vector<uint32_t> page_u32;
    std::vector<uint8_t> page_u8;
    std::vector<uint64_t> compute_out; // pages with compute output not yet copied back
    std::vector<uint64_t> tracked;     // pages the write watch keeps armed for the mirror
    void resize(uint64_t page_count);
};
void add_mirror_record(MirrorRecord* record);
void remove_mirror_record(MirrorRecord* record);
void forget_mirror(PoolGpu* plan);
void add_mirror_bytes(int64_t bytes);
uint64_t mirror_bytes();
void add_mirror_copied(uint64_t bytes); // "nvn.mirror.copied_mb"
uint64_t mirror_copied_bytes();
// The millisecond clock that stamps last use (a test may set it).
uint32_t mirror_clock_ms();
void set_mirror_clock_for_test(uint32_t ms); // 0: the real clock

// Gives back idle mirror chunks, longest idle first, until `wanted` bytes are freed.
uint64_t mirror_evict_idle(uint64_t wanted, uint32_t idle_ms, const char* reason);

// Whether recorded transfer work that has not completed still names the buffer (the replay's
// pending buffer operations).
bool buffer_in_pending_ops(VkBuffer buffer);

// The spare chunk.
void spare_chunk_job();
// Takes the spare out (may hold no buffer) and asks for the next one when room_bytes allow.
gfx::Buffer prepare_spare_mirror(uint64_t room_bytes);
void stop_spare_thread();
bool spare_failed();
bool spare_ready();

// Registers the mirror's gauges and hitch counters (once).
void register_mirror_gauges();

} // namespace zelk::nvn
