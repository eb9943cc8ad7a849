#pragma once
// The game's 16-byte texture view struct decoded into the record that pools and recorded
// commands keep (six set flags, then the fields as 32-bit values).
#include "gfx/nvn/api/cmd_list.h"

#include <cstdint>

namespace zelk::nvn {

// Offsets and set bits of the view struct.
struct ViewOffsets {
    static constexpr uint64_t base_level = 0, level_count = 2, base_layer = 4, layer_count = 6, format = 8,
                              swizzle = 10, target = 12, depth_stencil_mode = 13, set_bits = 14, zero = 15;
    static constexpr uint64_t size = 16;
};
enum ViewSetBit : uint8_t {
    kViewLevels = 0x01,
    kViewLayers = 0x02,
    kViewFormat = 0x04,
    kViewSwizzle = 0x08,
    kViewDepthStencil = 0x10,
    kViewTarget = 0x20,
};

// The record of the view at a guest address (the caller has checked it is not null).
TextureViewDesc decode_texture_view(uint64_t view);

} // namespace zelk::nvn
