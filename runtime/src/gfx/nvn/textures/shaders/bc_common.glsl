// What the BC7 and BC1 encoders share: their interface, the 4x4 block's texels (the image's
// edge repeated into blocks that pass it) and the principal axis of the block's colours.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Texels { uint px[]; };

layout(push_constant) uniform Params {
    uint in_base, out_base, width, height, bx, bslice;
} p;

vec4 g_texel[16];

// Loads the block; false when this invocation has no block. `opaque` is set when every
// texel has alpha 255.
bool load_block(out uint out_index, out bool opaque) {
    uvec3 id = gl_GlobalInvocationID;
    uint rows = (p.height + 3u) / 4u;
    out_index = 0u;
    opaque = true;
    if (id.x >= p.bx || id.y >= rows) return false;
    uint layer = p.in_base + id.z * p.width * p.height;
    for (uint i = 0u; i < 16u; ++i) {
        uint x = min(id.x * 4u + (i & 3u), p.width - 1u), y = min(id.y * 4u + (i >> 2), p.height - 1u);
        uint v = px[layer + y * p.width + x];
        g_texel[i] = vec4(float(v & 255u), float((v >> 8) & 255u), float((v >> 16) & 255u), float(v >> 24));
        opaque = opaque && (v >> 24) == 255u;
    }
    out_index = p.out_base + id.z * p.bslice + id.y * p.bx + id.x;
    return true;
}

// Mean and principal axis of the block's colours (channels outside `mask` ignored).
void principal_axis(vec4 mask, out vec4 mean, out vec4 axis) {
    mean = vec4(0);
    for (int i = 0; i < 16; ++i) mean += g_texel[i];
    mean = mean * (1.0 / 16.0) * mask;
    mat4 cov = mat4(0);
    vec4 lo = vec4(255), hi = vec4(0);
    for (int i = 0; i < 16; ++i) {
        vec4 d = (g_texel[i] - mean) * mask;
        cov += outerProduct(d, d);
        lo = min(lo, g_texel[i] * mask);
        hi = max(hi, g_texel[i] * mask);
    }
    axis = hi - lo;
    for (int k = 0; k < 8; ++k) {
        vec4 n = cov * axis;
        float len = length(n);
        if (len < 1e-6) break;
        axis = n / len;
    }
    float len = length(axis);
    axis = len < 1e-6 ? vec4(0.5, 0.5, 0.5, 0) * mask : axis / len;
}
