#version 450
// The compute demo's shader: the three vertices {x, y, r, g, b, a} of a green triangle over the
// lower right half of the target, written into a storage buffer the draw then reads.
layout(local_size_x = 3) in;
layout(std430, set = 0, binding = 0) buffer Verts { float v[]; } verts;
const vec2 p[3] = vec2[](vec2(1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0));
void main() {
    uint i = gl_GlobalInvocationID.x;
    float o[6] = float[](p[i].x, p[i].y, 0.0, 1.0, 0.0, 1.0);
    for (int k = 0; k < 6; ++k) verts.v[i * 6u + uint(k)] = o[k];
}
