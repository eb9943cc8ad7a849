#pragma once
// Four-wide forms of the commands' hottest loop, a rounded product of samples and gains. They
// give the same bits as apply_volume sample by sample: the product is the same f32 multiply and
// the rounding is the fast form, which equals the library form for every input.
#include <cstdint>

namespace zelk::audren {

// out[i] := round(in[i] x gain) (add: out[i] := round(in[i] x gain) + out[i]).
void apply_volume_block(const float* in, float gain, float* out, uint32_t n, bool add);
// The same with gain g[i] := g[i - 1] + step from g[0] = start (the ramps' f32 sums); returns
// the last sample's gain g[n - 1] (start when n is 0).
float apply_ramp_block(const float* in, float start, float step, float* out, uint32_t n, bool add);

} // namespace zelk::audren
