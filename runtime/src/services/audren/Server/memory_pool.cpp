/*
 * Binds guest address ranges to the declared pools: map picks the first pool that wholly contains
 * a range, and dsp_address later translates through that pool or falls back to the forced address.
 */
#include "services/audren/Server/memory_pool.h"

namespace zelk::audren {

uint64_t AddressInfo::dsp_address(bool mark_in_use) const {
    if (!pool || pool->dsp_address == 0) return forced_dsp_address;
    if (mark_in_use) pool->in_use = 1;
    // Compared by subtraction so that no sum can wrap: 0x100 bytes at offset 0xF80 of a
    // 0x1000-byte pool fail because 0xF80 > 0xF00.
    if (address < pool->address || size > pool->size || address - pool->address > pool->size - size) return 0;
    return pool->dsp_address + (address - pool->address);
}

MemoryPool* PoolMapper::find(uint64_t address, uint64_t size) const {
    for (MemoryPool& p : pools_) {
        if (p.address <= address && size <= p.size && address - p.address <= p.size - size) return &p;
    }
    return nullptr;
}

bool PoolMapper::map(AddressInfo& info, uint64_t address, uint64_t size, ErrorInfo& error) const {
    info = AddressInfo{address, size, 0, nullptr};
    if (address != 0) {
        if (MemoryPool* p = find(address, size)) {
            info.pool = p;
            return true;
        }
    }
    error = {kResultUnmappedBuffer, address};
    if (force_) {
        info.forced_dsp_address = address;
        return true;
    }
    return false;
}

} // namespace zelk::audren
