#pragma once
// Vertex formats whose data is integer (UINT and SINT of the R, RG, RGB, RGBA and A2B10G10R10
// families; the BGR and ABGR-ordered integer formats are not among them). A stand-in of the
// texture side's format table.
#include <cstdint>

namespace zelk::nvn {

inline bool is_int_format(uint32_t format) {
    static constexpr uint32_t kInt[] = {13, 14, 20, 21, 27, 28, 41, 42,  68,  69,  74,  75,  81,
                                        82, 88, 89, 95, 96, 98, 99, 101, 102, 104, 105, 107, 108};
    for (uint32_t f : kInt)
        if (f == format) return true;
    return false;
}

} // namespace zelk::nvn
