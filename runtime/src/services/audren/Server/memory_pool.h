#pragma once
// The game's declarations of the guest memory the renderer may use, and the mapper that
// resolves every buffer address the game gives against them.
#include <cstdint>
#include <span>

namespace zelk::audren {

inline constexpr uint32_t kResultInvalidUpdate = 0x5299;
inline constexpr uint32_t kResultUnmappedBuffer = 0x5499;

struct MemoryPool {
    uint64_t address = 0;
    uint64_t dsp_address = 0;
    uint64_t size = 0;
    uint8_t in_use = 0; // a command used a buffer in the pool
};

struct AddressInfo {
    uint64_t address = 0;
    uint64_t size = 0;
    uint64_t forced_dsp_address = 0;
    MemoryPool* pool = nullptr;

    void clear() { *this = AddressInfo{}; }
    // The DSP (host) address of the start, marking the pool used when asked; 0 when the range
    // left its pool.
    uint64_t dsp_address(bool mark_in_use) const;
};

struct ErrorInfo {
    uint32_t code = 0;
    uint64_t detail = 0;
};

class PoolMapper {
  public:
    PoolMapper(std::span<MemoryPool> pools, bool force_mapping) : pools_(pools), force_(force_mapping) {}
    MemoryPool* find(uint64_t address, uint64_t size) const;
    // The info takes the range; true when mapped (in a pool, or forced). error gets 0x5499 and
    // the address when no pool holds it.
    bool map(AddressInfo& info, uint64_t address, uint64_t size, ErrorInfo& error) const;
    bool force_mapping() const { return force_; }

  private:
    std::span<MemoryPool> pools_;
    bool force_;
};

} // namespace zelk::audren
