#pragma once
// Textures whose storage lies in a virtual memory pool: the pieces of their storage that
// physical pools back, reading and hashing them, and the storage bytes in layout order.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_pools.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::nvn {
class Texture;

// One contiguous backed piece: its offset in the texture's storage, its bytes in the physical
// pool's host memory, and a reference that keeps that pool alive while the piece is used.
struct StoragePiece {
    uint64_t offset = 0;
    const uint8_t* host = nullptr;
    uint64_t length = 0;
    Ref<MemoryPool> pool;
};

// The pieces in mapping order; false when the texture is not in a virtual pool or has no size.
// Mappings without a physical pool or host memory, or past their physical pool, are skipped.
bool virtual_storage_pieces(const Texture& texture, std::vector<StoragePiece>& pieces);
// Copies what is mapped of [offset, offset + length), zero elsewhere; true only when all of it was.
bool read_virtual_storage(const Texture& texture, uint64_t offset, uint64_t length, uint8_t* out);
// The host bytes when one piece at offset 0 covers the whole texture (pool holds it), else null.
const uint8_t* contiguous_virtual_storage(const Texture& texture, Ref<MemoryPool>* pool);
// A hash of the pieces' bytes and places; false without pieces.
bool virtual_storage_hash(const Texture& texture, uint64_t* hash);
// The texture's content key: XXH64 (seed 0) of its CPU-visible storage when it has one, else
// the hash of its virtual-pool pieces; false when it has neither.
bool texture_content_hash(const Texture& texture, uint64_t* hash);
// The texture's storage zero-filled and the pieces copied in; false when they cannot be listed.
bool gather_pool_storage(const Texture& texture, std::vector<uint8_t>& buffer);

// The texture's storage bytes however they are held: the host address, a contiguous virtual
// piece, or a gathered copy (kept in scratch). Null when there is none.
const uint8_t* texture_storage_bytes(const Texture& texture, std::vector<uint8_t>& scratch,
                                     Ref<MemoryPool>* pool);

} // namespace zelk::nvn
