#version 450
// The inputs of a temporal upscaler made from the game's scene: motion vectors from depth and the
// camera's reprojection (camera motion only), depth as R32F, colour without negatives.
layout(local_size_x = 8, local_size_y = 8) in;

layout(binding = 0) uniform sampler2D u_depth;
layout(binding = 1) uniform sampler2D u_color;
layout(binding = 2, rg16f) uniform writeonly image2D o_motion;
layout(binding = 3, r32f) uniform writeonly image2D o_depth;
layout(binding = 4, rgba16f) uniform writeonly image2D o_color;

layout(push_constant) uniform Push {
    mat4 reprojection;
    vec2 jitter;      // NDC
    vec2 size;        // render size
    vec2 depth_map;   // scale, bias into NDC depth
    vec2 unused;
} pc;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y)) return;
    float d = texelFetch(u_depth, p, 0).r;
    vec2 ndc = vec2((float(p.x) + 0.5) / pc.size.x * 2.0 - 1.0, 1.0 - (float(p.y) + 0.5) / pc.size.y * 2.0);
    vec4 c = pc.reprojection * vec4(ndc, d * pc.depth_map.x + pc.depth_map.y, 1.0);
    vec2 motion = abs(c.w) > 1e-7 ? (c.xy / c.w - (ndc - pc.jitter)) * vec2(0.5, -0.5) : vec2(0.0);
    imageStore(o_motion, p, vec4(motion, 0.0, 0.0));
    imageStore(o_depth, p, vec4(d, 0.0, 0.0, 0.0));
    imageStore(o_color, p, vec4(max(texelFetch(u_color, p, 0).rgb, vec3(0.0)), 1.0));
}
