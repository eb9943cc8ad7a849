#version 450
// Places the overlay's picture (sRGB colours multiplied by alpha) over an HDR presented image in
// that image's encoding: HDR10 (BT.2020 primaries, PQ) or scRGB (linear, 1.0 = 80 nits), at the
// current paper white and never above the peak.
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
layout(set = 0, binding = 0) uniform sampler2D overlay_image;
layout(push_constant) uniform Push {
    float encoding;
    float paper_white;
    float peak;
    uint unused;
} pc;

vec3 srgb_decode(vec3 x) {
    vec3 low = x * 0.07739938;
    vec3 high = pow((x + 0.055) * 0.94786733, vec3(2.4));
    return mix(high, low, lessThanEqual(x, vec3(0.04045)));
}

vec3 pq_encode(vec3 nits) {
    vec3 y = clamp(clamp(nits, 0.0, 10000.0) * 0.0001, 0.0, 1.0);
    vec3 p = pow(y, vec3(0.1593017578125));
    return pow((0.8359375 + 18.8515625 * p) / (1.0 + 18.6875 * p), vec3(78.84375));
}

void main() {
    vec4 c = texture(overlay_image, uv);
    if (c.a <= 0.0) {
        colour = vec4(0.0);
        return;
    }
    vec3 rgb = srgb_decode(clamp(c.rgb / c.a, 0.0, 1.0));
    int encoding = int(pc.encoding + 0.5);
    if (encoding == 2) {
        const mat3 to_2020 = mat3(0.6274, 0.0691, 0.0164,  // columns: the rows of the BT.709 -> BT.2020 matrix
                                  0.3293, 0.9195, 0.0880,
                                  0.0433, 0.0114, 0.8956);
        rgb = pq_encode(min(to_2020 * rgb * pc.paper_white, vec3(pc.peak)));
    } else if (encoding == 3) {
        rgb = rgb * pc.paper_white * 0.0125;
    }
    colour = vec4(rgb, c.a);
}
