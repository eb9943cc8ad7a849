/*
 * Multiplies samples by a fixed or ramped gain, rounds the products and stores or adds them, four
 * at a time with a scalar tail. Both parts use the fast rounding whatever the configured switch
 * says.
 */
#include "services/audren/Dsp/dsp_vector.h"

#include "services/audren/Dsp/dsp_math.h"

#include <emmintrin.h>

namespace zelk::audren {
namespace {

// round_sample_fast on four lanes: |p| < 2^23 rounds through the magic sum with p's sign, other
// values (large, infinite, NaN) pass.
inline __m128 round4(__m128 p) {
    // From 2^23 up a float has no fraction bits, so the addition rounds and the subtraction
    // restores the size: 2.5 gives 2. The sign is put back afterwards, so -0.3 gives -0.
    const __m128 sign = _mm_set1_ps(-0.0f), magic = _mm_set1_ps(8388608.0f);
    const __m128 a = _mm_andnot_ps(sign, p);
    const __m128 r = _mm_or_ps(_mm_sub_ps(_mm_add_ps(a, magic), magic), _mm_and_ps(sign, p));
    const __m128 small = _mm_cmplt_ps(a, magic);
    return _mm_or_ps(_mm_and_ps(small, r), _mm_andnot_ps(small, p));
}

inline void store4(float* out, __m128 v, bool add) {
    _mm_storeu_ps(out, add ? _mm_add_ps(v, _mm_loadu_ps(out)) : v);
}

} // namespace

void apply_volume_block(const float* in, float gain, float* out, uint32_t n, bool add) {
    const __m128 g = _mm_set1_ps(gain);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4)
        store4(out + i, round4(_mm_mul_ps(_mm_loadu_ps(in + i), g)), add);
    for (; i < n; ++i)
        out[i] = add ? round_sample_fast(in[i] * gain) + out[i] : round_sample_fast(in[i] * gain);
}

float apply_ramp_block(const float* in, float start, float step, float* out, uint32_t n, bool add) {
    // g is the next gain and last the one just used. Repeated addition is kept because start + i x
    // step could round differently.
    float g = start, last = start;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        alignas(16) float gains[4];
        for (float& v : gains) {
            v = last = g;
            g = g + step;
        }
        store4(out + i, round4(_mm_mul_ps(_mm_loadu_ps(in + i), _mm_load_ps(gains))), add);
    }
    for (; i < n; ++i) {
        const float s = round_sample_fast(in[i] * g);
        out[i] = add ? s + out[i] : s;
        last = g;
        g = g + step;
    }
    return last;
}

} // namespace zelk::audren
