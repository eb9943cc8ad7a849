#version 450
// One step of a read-modify-write chain over a storage buffer.
layout(local_size_x = 256) in;
layout(std430, set = 0, binding = 0) buffer Data { uint v[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    v[i] = v[i] * 3u + i;
}
