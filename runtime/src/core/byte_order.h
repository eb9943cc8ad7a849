#pragma once
// Fixed-width integers at any byte offset of a file image or a record, in little- or big-endian
// order: no alignment or aliasing concerns (memcpy), one byte swap for big-endian. The host is
// little-endian (x86-64), so a little-endian load is a plain load.
#include <cstdint>
#include <cstring>

namespace zelk {

inline uint16_t load_le16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t load_le32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t load_le64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t load_be32(const void* p) {
    return __builtin_bswap32(load_le32(p));
}
inline uint64_t load_be64(const void* p) {
    return __builtin_bswap64(load_le64(p));
}

} // namespace zelk
