#version 450
// Writes a pattern of its invocation index over one storage buffer.
layout(local_size_x = 256) in;
layout(std430, set = 0, binding = 0) buffer Out { uint v[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    v[i] = i * 2654435761u + 7u;
}
