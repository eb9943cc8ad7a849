/*
 * Unpacks the game's packed view struct field by field into a TextureViewDesc. The fields are
 * copied even when their set bit is clear, so users of the record must look at the has_ flags.
 */
#include "gfx/nvn/textures/view_record.h"

#include "gfx/nvn/api/guest_fields.h"

namespace zelk::nvn {

TextureViewDesc decode_texture_view(uint64_t view) {
    using O = ViewOffsets;
    TextureViewDesc d{};
    const uint8_t bits = field<uint8_t>(view, O::set_bits);
    uint8_t* flags[] = {
        &d.has_levels, &d.has_layers, &d.has_format, &d.has_swizzle, &d.has_depth_stencil_mode,
        &d.has_target};
    // The order of flags must follow the bits of ViewSetBit, from kViewLevels at bit 0 to
    // kViewTarget at bit 5.
    for (int i = 0; i < 6; ++i)
        *flags[i] = (bits >> i) & 1;
    d.base_level = field<int16_t>(view, O::base_level);
    d.num_levels = field<int16_t>(view, O::level_count);
    d.min_layer = field<int16_t>(view, O::base_layer);
    d.num_layers = field<int16_t>(view, O::layer_count);
    d.format = field<uint16_t>(view, O::format);
    const uint16_t s = field<uint16_t>(view, O::swizzle);
    // Three bits per channel, red lowest: 0xB1A gives 2, 3, 4, 5.
    d.swizzle_r = s & 7;
    d.swizzle_g = (s >> 3) & 7;
    d.swizzle_b = (s >> 6) & 7;
    d.swizzle_a = (s >> 9) & 7;
    d.depth_stencil_mode = field<uint8_t>(view, O::depth_stencil_mode);
    d.target = field<uint8_t>(view, O::target);
    return d;
}

} // namespace zelk::nvn
