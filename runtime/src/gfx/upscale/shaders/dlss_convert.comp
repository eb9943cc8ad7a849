#version 450
// Converts the game's upscaler inputs into the fixed formats an outside upscaler takes:
// colour RGBA16F (NaN to 0, clamped to 0..65000, alpha 1), depth R32F, motion RG16F in
// fractions of the picture.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D u_color;
layout(binding = 1) uniform sampler2D u_depth;
layout(binding = 2) uniform sampler2D u_motion;
layout(binding = 3, rgba16f) uniform writeonly image2D o_color;
layout(binding = 4, r32f) uniform writeonly image2D o_depth;
layout(binding = 5, rg16f) uniform writeonly image2D o_motion;

layout(push_constant) uniform Push {
    vec2 in_size, in_base, mv_scale, mv_offset, depth_base, depth_ratio, mv_base, mv_ratio;
} pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.in_size.x) || p.y >= int(pc.in_size.y)) return;
    vec3 c = texelFetch(u_color, ivec2(pc.in_base) + p, 0).rgb;
    c = clamp(mix(c, vec3(0.0), isnan(c)), vec3(0.0), vec3(65000.0));
    imageStore(o_color, p, vec4(c, 1.0));
    vec2 at = vec2(p) + 0.5;
    float d = texelFetch(u_depth, ivec2(pc.depth_base + floor(at * pc.depth_ratio)), 0).r;
    imageStore(o_depth, p, vec4(d, 0.0, 0.0, 0.0));
    vec2 m = texelFetch(u_motion, ivec2(pc.mv_base + floor(at * pc.mv_ratio)), 0).rg;
    imageStore(o_motion, p, vec4(m * pc.mv_scale + pc.mv_offset, 0.0, 0.0));
}
