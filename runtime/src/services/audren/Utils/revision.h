#pragma once
// The renderer revision word: "REV" and a character whose code minus '0' is the number; the
// lower-case form "REv" is one revision further.
#include <cstdint>

namespace zelk::audren {

inline constexpr uint32_t kRevBase = 0x30564552;      // "REV0"
inline constexpr uint32_t kRevLowerBase = 0x30764552; // "REv0"

inline bool revision_lower_form(uint32_t word) {
    return (word & 0xFFFFFF) == (kRevLowerBase & 0xFFFFFF);
}
// Arithmetic shift of the signed difference: a word below "REV0" gives a negative number.
inline int32_t revision_number(uint32_t word) {
    const uint32_t base = revision_lower_form(word) ? kRevLowerBase : kRevBase;
    return static_cast<int32_t>(word - base) >> 24;
}
inline bool revision_supported(uint32_t word) {
    return revision_number(word) <= (revision_lower_form(word) ? 16 : 15);
}

} // namespace zelk::audren
