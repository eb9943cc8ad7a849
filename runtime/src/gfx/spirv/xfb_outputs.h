#pragma once
// A vertex shader variant that captures every user output, packed in location order, into
// transform feedback buffer 0.
#include <cstdint>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

struct XfbSlot {
    uint32_t location = 0, components = 0, offset = 0;
    bool operator==(const XfbSlot&) const = default;
};

bool add_xfb_outputs(WordSpan module, Words& out, std::vector<XfbSlot>* slots = nullptr,
                     uint32_t* bytes_per_vertex = nullptr);

} // namespace zelk::gfx::spirv
