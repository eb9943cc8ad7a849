#version 450
// The output pass: the picture placed in the target (letterbox, crop, flip), adjusted, and encoded
// for the output (unchanged, sRGB curve, HDR10 PQ, scRGB).
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform Push {
    vec4 pic;  // picture rectangle in the target, as fractions
    vec4 crop; // source region in texels
    vec4 src;  // source width, height, flip, 0
    vec4 p;    // mode, scale (nits of 1.0), peak nits, adjust
    vec4 adj;  // contrast, saturation, black, gamma
} pc;

vec3 picture(vec3 c) {
    float b = pc.adj.z;
    c = b < 0.0 ? (c + b) / (1.0 + b) : b + c * (1.0 - b);
    c = (c - 0.5) * pc.adj.x + 0.5;
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    c = l + (c - l) * pc.adj.y;
    return pow(max(c, vec3(0.0)), vec3(1.0 / pc.adj.w));
}

vec3 srgb(vec3 x) {
    x = clamp(x, 0.0, 1.0);
    vec3 lo = x * 12.92;
    vec3 hi = 1.055 * pow(x, vec3(1.0 / 2.4)) - 0.055;
    return mix(hi, lo, lessThanEqual(x, vec3(0.0031308)));
}

vec3 pq(vec3 nits) {
    const float m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    vec3 y = pow(nits / 10000.0, vec3(m1));
    return pow((c1 + c2 * y) / (1.0 + c3 * y), vec3(m2));
}

void main() {
    vec2 local = (uv - pc.pic.xy) / pc.pic.zw;
    if (local.x < 0.0 || local.y < 0.0 || local.x > 1.0 || local.y > 1.0) {
        colour = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    if (pc.src.z > 0.5) local.y = 1.0 - local.y;
    vec2 texel = clamp(pc.crop.xy + local * pc.crop.zw, pc.crop.xy + 0.5, pc.crop.xy + pc.crop.zw - 0.5);
    vec3 rgb = textureLod(source, texel / pc.src.xy, 0.0).rgb;
    int mode = int(pc.p.x + 0.5);
    bool adjust = pc.p.w > 0.5;
    if (adjust && mode >= 2) rgb = pow(picture(pow(max(rgb, vec3(0.0)), vec3(1.0 / 2.2))), vec3(2.2));
    vec3 outc;
    if (mode == 1) {
        outc = srgb(rgb);
        if (adjust) outc = clamp(picture(outc), 0.0, 1.0);
    } else if (mode == 2) {
        const mat3 to2020 = transpose(mat3(0.6274, 0.3293, 0.0433,
                                           0.0691, 0.9195, 0.0114,
                                           0.0164, 0.0880, 0.8956));
        vec3 nits = clamp(min(to2020 * rgb * pc.p.y, vec3(pc.p.z)), 0.0, 10000.0);
        outc = pq(nits);
    } else if (mode == 3) {
        outc = min(rgb * pc.p.y, vec3(pc.p.z)) / 80.0;
    } else {
        outc = rgb;
        if (adjust) outc = clamp(picture(outc), 0.0, 1.0);
    }
    colour = vec4(outc, 1.0);
}
