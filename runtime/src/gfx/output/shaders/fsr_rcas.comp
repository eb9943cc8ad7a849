#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
// FidelityFX Super Resolution 1, robust contrast-adaptive sharpening (RCAS), as the algorithm
// is published: a five-texel cross whose negative lobe is as strong as the sharpness allows but
// limited (per channel, the strongest limit of the three) so that the cross can neither push the
// centre below 0 nor above 1, and never beyond 1/4 - 1/16. That limit is what keeps it from
// ringing: the result is not held to the neighbours' range, so a lone peak is sharpened.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result;
layout(push_constant) uniform Push {
    vec4 con;   // sharpness scale s = 2^-stops, s and s as two packed halves (bits), 0, 0
    vec4 flags; // linear, output width, output height, tone scale
} pc;
#include "spatial_common.glsl"

float tone() { return pc.flags.w > 0.0 ? pc.flags.w : 1.0; }
vec3 fetch(ivec2 t) {
    t = clamp(t, ivec2(0), ivec2(pc.flags.yz) - 1);
    vec3 c = texelFetch(source, t, 0).rgb;
    return pc.flags.x > 0.5 ? tone_wrap(c, tone()) : c;
}

void run(ivec2 pos) {
    if (pos.x >= int(pc.flags.y) || pos.y >= int(pc.flags.z)) return;
    vec3 b = fetch(pos + ivec2(0, -1));
    vec3 d = fetch(pos + ivec2(-1, 0));
    vec3 e = fetch(pos);
    vec3 f = fetch(pos + ivec2(1, 0));
    vec3 h = fetch(pos + ivec2(0, 1));
    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    vec3 lo = min(mn4, e), hi = max(mx4, e);
    // The lobe at which the cross would push the centre below 0 or above 1 (full-precision
    // reciprocals, as the algorithm asks for here; an all-black or all-white cross gives 0, not
    // 0 x infinity).
    vec3 hit_min = lo * (1.0 / max(4.0 * mx4, vec3(1.0 / 32768.0)));
    vec3 hit_max = (1.0 - hi) * (1.0 / min(4.0 * mn4 - 4.0, vec3(-1.0 / 32768.0)));
    vec3 lobe3 = max(-hit_min, hit_max);
    float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobe3.r, max(lobe3.g, lobe3.b)), 0.0)) * pc.con.x;
    // The resolve, with the algorithm's medium-precision reciprocal.
    float a = 4.0 * lobe + 1.0;
    float r = uintBitsToFloat(0x7ef19fffu - floatBitsToUint(a));
    r = r * (-r * a + 2.0);
    vec3 c = (lobe * b + lobe * d + lobe * h + lobe * f + e) * r;
    if (pc.flags.x > 0.5) c = tone_unwrap(c, tone());
    imageStore(result, pos, vec4(c, 1.0));
}

void main() {
    for (uint q = 0u; q < 4u; ++q) run(tile_pixel(q));
}
