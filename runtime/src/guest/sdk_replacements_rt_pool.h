#pragma once
// The render-target pool extension of the SDK's nn::mem::NumberLineAllocator: what the
// allocator of the game's 1008 MiB render-target pool cannot place goes to a room past the
// pool (from unit 0x400000, byte offset 1 GiB), which the graphics side backs with memory of
// its own. Units are 256 bytes.
#include <velorecomp/ctx>

#include <cstdint>
#include <map>
#include <optional>

namespace zelk {

inline constexpr uint64_t kRtPoolUnits = 0x3F0000;
inline constexpr uint64_t kRtRoomStart = 0x400000;

// The room past one pool: free ranges and allocations (start -> length, in units).
class RtPoolState {
  public:
    void reset(uint64_t overflow_units);
    // First fit in ascending start order, the start rounded up to the alignment (< 2 means 1).
    std::optional<uint64_t> allocate(uint64_t count, uint64_t alignment);
    // False when no allocation starts there.
    bool release(uint64_t start);
    bool holds(uint64_t start) const { return allocations_.count(start) != 0; }
    int64_t units_in_use() const { return in_use_; }
    const std::map<uint64_t, uint64_t>& free_ranges() const { return free_; }

  private:
    std::map<uint64_t, uint64_t> free_;
    std::map<uint64_t, uint64_t> allocations_;
    int64_t in_use_ = 0;
};

// Reads [qorn] rt_pool_overflow_mb and installs the five allocator replacements; once.
void install_rt_pool_overflow();
// The overflow in units (0 when off).
uint64_t rt_pool_overflow_units();

// What the NVN back end answers about a guest MemoryPool object: false when it is not a live
// pool; otherwise its size in bytes and its flags.
using RtPoolProbe = bool (*)(uint64_t pool, uint64_t* size, uint32_t* flags);
void set_rt_pool_probe(RtPoolProbe probe);

void rt_pool_add_range(GuestContext* ctx);
void rt_pool_allocate_aligned(GuestContext* ctx);
void rt_pool_allocate(GuestContext* ctx);
void rt_pool_free(GuestContext* ctx);
void rt_pool_finalize(GuestContext* ctx);

} // namespace zelk
