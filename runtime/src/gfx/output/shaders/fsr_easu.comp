#version 450
#extension GL_GOOGLE_include_directive : require
// Edge-adaptive upscale: a 12-tap neighbourhood (a 4 x 4 block without its corners) around the
// source position, a local edge direction and strength from luma differences, and a windowed
// Lanczos-2-like kernel stretched along the edge and narrowed across it. The result is limited to
// the 2 x 2 texels around the position so that the kernel's negative lobe cannot ring.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result;
layout(push_constant) uniform Push {
    vec4 con0;  // input/output scale x, y; offset x, y (source texel space)
    vec4 con1;  // last input texel x, y; 0, 0
    vec4 con2;
    vec4 con3;
    vec4 flags; // linear, output width, output height, tone scale
} pc;
#include "spatial_common.glsl"

bool linear_in() { return pc.flags.x > 0.5; }
float tone() { return pc.flags.w > 0.0 ? pc.flags.w : 1.0; }

vec3 fetch(ivec2 t) {
    t = clamp(t, ivec2(0), ivec2(pc.con1.xy));
    vec3 c = texelFetch(source, t, 0).rgb;
    return linear_in() ? tone_wrap(c, tone()) : c;
}
float luma(vec3 c) { return dot(c, vec3(0.5, 1.0, 0.5)); }

// Gradient and edge strength at one of the four centre texels, from its cross of neighbours.
void analyse(float w, float l, float c, float r, float u, float d, inout vec2 dir, inout float len) {
    vec2 g = vec2(r - l, d - u);
    float sx = abs(r - l) / max(max(abs(c - l), abs(r - c)), 1.0 / 32768.0);
    float sy = abs(d - u) / max(max(abs(c - u), abs(d - c)), 1.0 / 32768.0);
    sx = clamp(sx * 0.5, 0.0, 1.0);
    sy = clamp(sy * 0.5, 0.0, 1.0);
    dir += g * w;
    len += (sx * sx + sy * sy) * 0.5 * w;
}

float lanczos2ish(float d2, float lobe) {
    // (25/16 (2/5 d2 - 1)^2 - 9/16) (lobe d2 - 1)^2: a Lanczos-2 shape without transcendental calls.
    float a = 0.4 * d2 - 1.0;
    float b = lobe * d2 - 1.0;
    return (1.5625 * a * a - 0.5625) * (b * b);
}

void run(ivec2 pos) {
    if (pos.x >= int(pc.flags.y) || pos.y >= int(pc.flags.z)) return;
    vec2 pp = (vec2(pos) + 0.5) * pc.con0.xy - 0.5 + pc.con0.zw;
    vec2 fp = floor(pp);
    vec2 ff = pp - fp;
    ivec2 b = ivec2(fp);
    vec3 t[4][4];
    float L[4][4];
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            t[y][x] = fetch(b + ivec2(x - 1, y - 1));
            L[y][x] = luma(t[y][x]);
        }
    vec2 dir = vec2(0.0);
    float len = 0.0;
    analyse((1.0 - ff.x) * (1.0 - ff.y), L[1][0], L[1][1], L[1][2], L[0][1], L[2][1], dir, len);
    analyse(ff.x * (1.0 - ff.y), L[1][1], L[1][2], L[1][3], L[0][2], L[2][2], dir, len);
    analyse((1.0 - ff.x) * ff.y, L[2][0], L[2][1], L[2][2], L[1][1], L[3][1], dir, len);
    analyse(ff.x * ff.y, L[2][1], L[2][2], L[2][3], L[1][2], L[3][2], dir, len);
    float d2 = dot(dir, dir);
    bool flat_dir = d2 < 1.0 / 32768.0;
    dir = flat_dir ? vec2(1.0, 0.0) : dir * inversesqrt(d2);
    len = clamp(len, 0.0, 1.0);
    len *= len;
    float stretch = 1.0 / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lobe = 0.5 - 0.29 * len;
    float clip = 1.0 / lobe;
    vec3 acc = vec3(0.0);
    float wsum = 0.0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            if ((x == 0 || x == 3) && (y == 0 || y == 3)) continue; // the corners are not taps
            vec2 d = vec2(x - 1, y - 1) - ff;
            vec2 v = vec2(dot(d, dir), dot(d, vec2(-dir.y, dir.x))) * len2;
            float w = lanczos2ish(min(dot(v, v), clip), lobe);
            acc += t[y][x] * w;
            wsum += w;
        }
    vec3 mn = min(min(t[1][1], t[1][2]), min(t[2][1], t[2][2]));
    vec3 mx = max(max(t[1][1], t[1][2]), max(t[2][1], t[2][2]));
    vec3 c = wsum > 0.0 ? clamp(acc / wsum, mn, mx) : t[1][1];
    if (linear_in()) c = tone_unwrap(c, tone());
    imageStore(result, pos, vec4(c, 1.0));
}

void main() {
    for (uint q = 0u; q < 4u; ++q) run(tile_pixel(q));
}
