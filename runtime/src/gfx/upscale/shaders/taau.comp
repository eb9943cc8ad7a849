#version 450
// The built-in temporal upscaler: one invocation per output pixel. Reads the game's colour,
// depth, motion and optional bias mask at render size and the previous history at output size;
// writes the new history, whose alpha carries the accumulated sample weight.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D u_color;
layout(binding = 1) uniform sampler2D u_depth;
layout(binding = 2) uniform sampler2D u_motion;
layout(binding = 3) uniform sampler2D u_mask;
layout(binding = 4) uniform sampler2D u_hist;
layout(binding = 5, rgba16f) uniform writeonly image2D o_hist;

layout(push_constant) uniform Push {
    vec2 in_size, in_base, out_size, jitter, mv_scale, mv_offset;
    vec2 depth_base, depth_ratio, mv_base, mv_ratio, mask_base, mask_ratio;
    uint flags;
    float max_weight;
} pc;

const uint kReset = 1u, kDepthInverted = 2u, kMotionAtOutput = 4u, kMask = 8u, kBilinear = 16u;
const vec3 kLuma = vec3(0.25, 0.5, 0.25);

vec3 clean(vec3 c) {
    c = mix(c, vec3(0.0), isnan(c));
    return clamp(c, vec3(0.0), vec3(65000.0));
}

ivec2 clamp_in(ivec2 t) { return clamp(t, ivec2(0), ivec2(pc.in_size) - 1); }
vec3 colour_at(ivec2 t) { return clean(texelFetch(u_color, ivec2(pc.in_base) + clamp_in(t), 0).rgb); }
float max3(vec3 c) { return max(c.r, max(c.g, c.b)); }
vec3 ycocg(vec3 t) { return vec3(dot(t, kLuma), dot(t, vec3(0.5, 0.0, -0.5)), dot(t, vec3(-0.25, 0.5, -0.25))); }
vec3 rgb_of(vec3 y) { return vec3(y.x + y.y - y.z, y.x + y.z, y.x - y.y - y.z); }

// Five-tap Catmull-Rom: the two middle taps of each axis merged into one bilinear tap.
vec3 catmull_rom(vec2 uv) {
    vec2 size = pc.out_size;
    vec2 pos = uv * size;
    vec2 tc1 = floor(pos - 0.5) + 0.5;
    vec2 f = pos - tc1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 tc0 = (tc1 - 1.0) / size, tc3 = (tc1 + 2.0) / size, tc12 = (tc1 + w2 / w12) / size;
    float a = w12.x * w0.y, b = w0.x * w12.y, c = w12.x * w12.y, d = w3.x * w12.y, e = w12.x * w3.y;
    vec3 sum = textureLod(u_hist, vec2(tc12.x, tc0.y), 0.0).rgb * a + textureLod(u_hist, vec2(tc0.x, tc12.y), 0.0).rgb * b +
               textureLod(u_hist, tc12, 0.0).rgb * c + textureLod(u_hist, vec2(tc3.x, tc12.y), 0.0).rgb * d +
               textureLod(u_hist, vec2(tc12.x, tc3.y), 0.0).rgb * e;
    return clean(sum / (a + b + c + d + e));
}

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.out_size.x) || p.y >= int(pc.out_size.y)) return;
    vec2 uv = (vec2(p) + 0.5) / pc.out_size;
    vec2 q = uv * pc.in_size + pc.jitter;

    if ((pc.flags & kBilinear) != 0u) {
        vec2 b = q - 0.5;
        ivec2 i0 = ivec2(floor(b));
        vec2 f = b - floor(b);
        vec3 top = mix(colour_at(i0), colour_at(i0 + ivec2(1, 0)), f.x);
        vec3 bottom = mix(colour_at(i0 + ivec2(0, 1)), colour_at(i0 + ivec2(1, 1)), f.x);
        imageStore(o_hist, p, vec4(mix(top, bottom, f.y), 0.0));
        return;
    }

    ivec2 i = ivec2(floor(q));
    vec3 c9[9];
    float luma_sum = 0.0;
    for (int k = 0; k < 9; ++k) {
        c9[k] = colour_at(i + ivec2(k % 3 - 1, k / 3 - 1));
        luma_sum += dot(c9[k], kLuma);
    }
    float E = max(luma_sum / 9.0, 1e-8);

    vec3 sum = vec3(0.0), m1 = vec3(0.0), m2 = vec3(0.0), lo = vec3(1e30), hi = vec3(-1e30);
    float wsum = 0.0, wmax = 0.0;
    ivec2 nearest = clamp_in(i);
    float best = texelFetch(u_depth, ivec2(pc.depth_base + floor((vec2(nearest) + 0.5) * pc.depth_ratio)), 0).r;
    bool inverted = (pc.flags & kDepthInverted) != 0u;
    for (int k = 0; k < 9; ++k) {
        ivec2 t = i + ivec2(k % 3 - 1, k / 3 - 1);
        vec3 tm = c9[k] / (E + max3(c9[k]));
        vec2 d = ((vec2(t) + 0.5) - q) * pc.out_size / pc.in_size;
        float w = exp(-2.0 * dot(d, d));
        sum += tm * w;
        wsum += w;
        wmax = max(wmax, w);
        vec3 y = ycocg(tm);
        m1 += y;
        m2 += y * y;
        lo = min(lo, y);
        hi = max(hi, y);
        ivec2 tc = clamp_in(t);
        float z = texelFetch(u_depth, ivec2(pc.depth_base + floor((vec2(tc) + 0.5) * pc.depth_ratio)), 0).r;
        if (inverted ? z > best : z < best) {
            best = z;
            nearest = tc;
        }
    }
    vec3 current = sum / max(wsum, 1e-6);
    vec3 mean = m1 / 9.0;
    vec3 sigma = sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0)));
    vec3 box_lo = max(lo, mean - 1.25 * sigma), box_hi = min(hi, mean + 1.25 * sigma);

    vec2 mv_at = (pc.flags & kMotionAtOutput) != 0u ? vec2(p) : vec2(nearest);
    vec2 motion = texelFetch(u_motion, ivec2(pc.mv_base + floor((mv_at + 0.5) * pc.mv_ratio)), 0).rg;
    vec2 prev = uv + motion * pc.mv_scale + pc.mv_offset;

    vec3 history = current;
    float a = 0.0;
    if ((pc.flags & kReset) == 0u && all(greaterThanEqual(prev, vec2(0.0))) && all(lessThanEqual(prev, vec2(1.0)))) {
        vec3 h = catmull_rom(prev);
        vec3 y = ycocg(h / (E + max3(h)));
        vec3 centre = 0.5 * (box_lo + box_hi), e = 0.5 * (box_hi - box_lo) + 1e-5;
        vec3 v = y - centre;
        vec3 r3 = abs(v / e);
        float r = max3(r3);
        vec3 clipped = r > 1.0 ? centre + v / r : y;
        history = rgb_of(clipped);
        a = textureLod(u_hist, prev, 0.0).a * clamp(1.0 - 4.0 * length(clipped - y), 0.0, 1.0);
    }
    if ((pc.flags & kMask) != 0u) {
        ivec2 mi = clamp_in(i);
        float mask = texelFetch(u_mask, ivec2(pc.mask_base + floor((vec2(mi) + 0.5) * pc.mask_ratio)), 0).r;
        a *= 1.0 - clamp(mask, 0.0, 1.0);
    }
    float W = min(a + wmax, pc.max_weight);
    float f = W > 1e-6 ? clamp(wmax / W, 0.0, 1.0) : 1.0;
    vec3 result = mix(history, current, f);
    vec3 outc = result * E / max(1.0 - max3(result), 1e-6);
    imageStore(o_hist, p, vec4(outc, W));
}
