#version 450
// Every texel of a BC4 image as lavapipe samples it, scaled back to 0..255.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D sheet;
layout(std430, set = 0, binding = 1) buffer Out { uint v[]; } o;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = textureSize(sheet, 0);
    if (p.x >= size.x || p.y >= size.y) return;
    o.v[p.y * size.x + p.x] = uint(round(texelFetch(sheet, p, 0).r * 255.0));
}
