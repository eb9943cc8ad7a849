#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
// Image scaling with detail sharpening, up to 2x: a separable six-tap windowed-sinc resample of the
// input viewport, then unsharp detail from the luma cross around the source position, strongest
// in mid tones, held back on flat (noisy) areas and along clear edges, and limited in size.
// One group of 256 invocations writes a 32 x 24 tile, three pixels each.
layout(local_size_x = 32, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler linear_clamp;
layout(set = 0, binding = 1) uniform texture2D source;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D result;
// The 28-value configuration (see nis_config in spatial.cpp for the slots).
layout(push_constant) uniform Push { uint v[28]; } pc;
#include "spatial_common.glsl"

float f(int i) { return uintBitsToFloat(pc.v[i]); }
const int kDetectRatio = 0, kDetectThres = 1, kMinContrast = 2, kRatioNorm = 3, kContrastBoost = 4, kEps = 5,
          kSharpStartY = 6, kSharpScaleY = 7, kStrengthMin = 8, kStrengthScale = 9, kLimitMin = 10,
          kLimitScale = 11, kScaleX = 12, kScaleY = 13, kInX = 18, kInY = 19, kInW = 20, kInH = 21,
          kOutX = 22, kOutY = 23, kOutW = 24, kOutH = 25, kTone = 26;

bool wrapped() { return f(kTone) > 0.0; }
vec3 fetch(ivec2 t) {
    ivec2 o = ivec2(pc.v[kInX], pc.v[kInY]);
    t = clamp(t, ivec2(0), ivec2(pc.v[kInW], pc.v[kInH]) - 1) + o;
    vec3 c = texelFetch(source, t, 0).rgb;
    return wrapped() ? tone_wrap(c, f(kTone)) : c;
}
float luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }

float sinc(float x) {
    x *= 3.14159265;
    return abs(x) < 1e-5 ? 1.0 : sin(x) / x;
}
float lanczos3(float x) { return abs(x) >= 3.0 ? 0.0 : sinc(x) * sinc(x / 3.0); }

void run(ivec2 pos) {
    if (pos.x >= int(pc.v[kOutW]) || pos.y >= int(pc.v[kOutH])) return;
    vec2 pp = (vec2(pos) + 0.5) * vec2(f(kScaleX), f(kScaleY)) - 0.5;
    vec2 fp = floor(pp);
    vec2 ff = pp - fp;
    ivec2 b = ivec2(fp);
    float wx[6], wy[6];
    float sx = 0.0, sy = 0.0;
    for (int i = 0; i < 6; ++i) {
        wx[i] = lanczos3(float(i - 2) - ff.x);
        wy[i] = lanczos3(float(i - 2) - ff.y);
        sx += wx[i];
        sy += wy[i];
    }
    vec3 acc = vec3(0.0);
    vec3 mn = vec3(1e30), mx = vec3(-1e30);
    for (int y = 0; y < 6; ++y) {
        vec3 row = vec3(0.0);
        for (int x = 0; x < 6; ++x) {
            vec3 c = fetch(b + ivec2(x - 2, y - 2));
            row += c * wx[x];
            if (x >= 2 && x <= 3 && y >= 2 && y <= 3) {
                mn = min(mn, c);
                mx = max(mx, c);
            }
        }
        acc += row * wy[y];
    }
    vec3 c = clamp(acc / (sx * sy), mn, mx);

    // Detail: centre luma against its cross, at the nearest source texel.
    ivec2 n = ivec2(floor(pp + 0.5));
    float lc = luma(fetch(n));
    float ll = luma(fetch(n + ivec2(-1, 0))), lr = luma(fetch(n + ivec2(1, 0)));
    float lu = luma(fetch(n + ivec2(0, -1))), ld = luma(fetch(n + ivec2(0, 1)));
    float detail = lc - 0.25 * (ll + lr + lu + ld);
    float gh = abs(lr - ll), gv = abs(ld - lu);
    float contrast = max(max(lc, max(ll, lr)), max(lu, ld)) - min(min(lc, min(ll, lr)), min(lu, ld));
    // A clear edge in one direction: sharpen it less, so its steps do not grow halos.
    float edge = max(gh, gv) / (min(gh, gv) + f(kEps));
    float along = edge > f(kDetectRatio) && contrast > f(kDetectThres) ? 0.5 : 1.0;
    float noise = clamp((contrast - f(kMinContrast)) * f(kRatioNorm), 0.0, 1.0);
    float mid = clamp((lc - f(kSharpStartY)) * f(kSharpScaleY), 0.0, 1.0);
    float strength = (f(kStrengthMin) + f(kStrengthScale) * (1.0 - mid)) * noise * along * f(kContrastBoost);
    float limit = f(kLimitMin) + f(kLimitScale) * (1.0 - mid);
    c += clamp(detail * strength, -limit, limit);
    c = max(c, vec3(0.0));
    if (wrapped()) c = tone_unwrap(c, f(kTone));
    imageStore(result, pos + ivec2(pc.v[kOutX], pc.v[kOutY]), vec4(c, 1.0));
}

void main() {
    uvec2 base = gl_WorkGroupID.xy * uvec2(32u, 24u) + gl_LocalInvocationID.xy;
    for (uint r = 0u; r < 3u; ++r) run(ivec2(base + uvec2(0u, r * 8u)));
}
