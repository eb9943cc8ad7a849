#pragma once
// The picture output as the shader side sees it: whether it is HDR10 and the display's peak
// ratio, published under a sequence counter. A stand-in of the output side: SDR until it
// publishes (tests publish their own).
#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ShaderInfo;

inline constexpr uint8_t kOutputHdr10 = 1;

struct OutputState {
    uint8_t kind = 0;
    float peak_ratio = 1.0f;
};

void publish_output_state(const OutputState& state);
OutputState get_output_state();

// The HDR tone-map variant of a fragment shader's words; false unless the output is HDR10 and
// the shader has the shape of a tone-map pass.
bool hdr_variant_of(const std::vector<uint32_t>& words, const ShaderInfo& shader, std::vector<uint32_t>& out);

} // namespace zelk::nvn
