#pragma once
// The arithmetic every DSP command shares: samples are floats holding integral values, and
// every product of a sample and a gain is rounded (ties to even) before it is stored.
#include <cmath>
#include <cstdint>

namespace zelk::audren {

// [audio] dsp_fast_round, read once.
bool dsp_fast_round();

inline float round_sample_fast(float x) {
    const float a = std::fabs(x);
    if (!(a < 8388608.0f)) return x; // 2^23 and above are integral already; NaN passes
    return std::copysign((a + 8388608.0f) - 8388608.0f, x);
}
inline float round_sample_library(float x) {
    if (!(std::fabs(x) < 8388608.0f)) return x;
    return std::copysign(std::nearbyint(x), x);
}
inline float round_sample(float x) {
    return dsp_fast_round() ? round_sample_fast(x) : round_sample_library(x);
}
inline float apply_volume(float sample, float gain) {
    return round_sample(sample * gain);
}

// The sinks' conversion: clamped, NaN 0, otherwise truncated toward zero.
inline int16_t sample_to_s16(float v) {
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(v);
}

} // namespace zelk::audren
