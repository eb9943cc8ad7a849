/*
 * Finds the host memory behind a texture that lies in a virtual pool, then reads, hashes or copies
 * it. virtual_storage_pieces does the lookup under the pool's mapping mutex, and the virtual-pool
 * readers build on its list after the lock is released. texture_storage_bytes tries the cheapest
 * source first: the host address, then a single piece used in place, then a zero-filled copy.
 */
#include "gfx/nvn/textures/texture_virtual.h"

#include "gfx/nvn/textures/texture.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zelk::nvn {

bool virtual_storage_pieces(const Texture& t, std::vector<StoragePiece>& pieces) {
    pieces.clear();
    MemoryPool* pool = t.virtual_pool.get();
    if (!pool || !t.storage_size) return false;
    const uint64_t b = t.virtual_offset, s = t.storage_size;
    std::lock_guard lock(pool->mapping_mutex);
    for (const VirtualMapping& m : pool->mappings) {
        // The mapping is cut to the texture's range. A texture at 0x10000 of size 0x8000 and a
        // mapping at 0xC000 of size 0x8000 give 0x10000 to 0x14000, so the piece has offset 0,
        // length 0x4000 and starts 0x4000 into the mapping's physical range.
        const uint64_t start = std::max(m.virtual_offset, b),
                       end = std::min(m.virtual_offset + m.size, b + s);
        if (start >= end || !m.physical || !m.physical->storage) continue;
        const uint64_t physical_start = m.physical_offset + (start - m.virtual_offset);
        // The second test catches a sum that wraps past 64 bits. A failing piece is dropped whole,
        // not shortened.
        if (physical_start + (end - start) > m.physical->size ||
            physical_start + (end - start) < physical_start)
            continue;
        pieces.push_back({start - b, reinterpret_cast<const uint8_t*>(m.physical->storage) + physical_start,
                          end - start, m.physical});
    }
    return true;
}

bool read_virtual_storage(const Texture& t, uint64_t offset, uint64_t length, uint8_t* out) {
    std::memset(out, 0, size_t(length));
    std::vector<StoragePiece> pieces;
    if (!virtual_storage_pieces(t, pieces)) return false;
    std::vector<std::pair<uint64_t, uint64_t>> copied;
    for (const StoragePiece& p : pieces) {
        const uint64_t start = std::max(p.offset, offset),
                       end = std::min(p.offset + p.length, offset + length);
        if (start >= end) continue;
        std::memcpy(out + (start - offset), p.host + (start - p.offset), size_t(end - start));
        copied.emplace_back(start, end);
    }
    // Mapping order need not be address order, so the ranges are sorted before the sweep for
    // holes. For a read of 0 to 100, ranges 0-40 and 60-100 fail because 60 lies beyond the 40
    // covered so far.
    std::sort(copied.begin(), copied.end());
    uint64_t covered = offset;
    for (const auto& [start, end] : copied) {
        if (start > covered) return false;
        covered = std::max(covered, end);
    }
    return covered >= offset + length;
}

const uint8_t* contiguous_virtual_storage(const Texture& t, Ref<MemoryPool>* pool) {
    std::vector<StoragePiece> pieces;
    if (!virtual_storage_pieces(t, pieces) || pieces.size() != 1 || pieces[0].offset != 0 ||
        pieces[0].length != t.storage_size)
        return nullptr;
    if (pool) *pool = pieces[0].pool;
    return pieces[0].host;
}

bool virtual_storage_hash(const Texture& t, uint64_t* hash) {
    std::vector<StoragePiece> pieces;
    if (!virtual_storage_pieces(t, pieces) || pieces.empty()) return false;
    // The size takes part, and each round folds in the previous hash, so the result also depends
    // on the order of the pieces.
    uint64_t h = t.storage_size ^ 0x9E3779B97F4A7C15ull;
    for (const StoragePiece& p : pieces)
        h = XXH64(p.host, size_t(p.length), 0) ^ (p.offset + h * 0xC2B2AE3D27D4EB4Full);
    *hash = h;
    return true;
}

bool texture_content_hash(const Texture& t, uint64_t* hash) {
    if (!t.host_address) return virtual_storage_hash(t, hash);
    if (!t.storage_size) return false;
    *hash = XXH64(reinterpret_cast<const void*>(t.host_address), size_t(t.storage_size), 0);
    return true;
}

bool gather_pool_storage(const Texture& t, std::vector<uint8_t>& buffer) {
    std::vector<StoragePiece> pieces;
    if (!virtual_storage_pieces(t, pieces)) return false;
    buffer.assign(size_t(t.storage_size), 0);
    for (const StoragePiece& p : pieces)
        std::memcpy(buffer.data() + p.offset, p.host, size_t(p.length));
    // Unlike the hash, this succeeds with no pieces at all; the buffer is then all zeros.
    return true;
}

const uint8_t* texture_storage_bytes(const Texture& t, std::vector<uint8_t>& scratch, Ref<MemoryPool>* pool) {
    if (t.host_address) return reinterpret_cast<const uint8_t*>(t.host_address);
    if (!t.virtual_pool) return nullptr;
    if (const uint8_t* direct = contiguous_virtual_storage(t, pool)) return direct;
    return gather_pool_storage(t, scratch) ? scratch.data() : nullptr;
}

} // namespace zelk::nvn
