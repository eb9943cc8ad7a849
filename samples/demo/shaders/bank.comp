#version 450
// The pool-buffer demo's shader: each word of its own embedded constants (NVN c1) plus the word
// of the uniform buffer the game bound to slot 0 (NVN c3), written into a storage buffer.
layout(local_size_x = 16) in;
layout(std140, set = 0, binding = 1) uniform Bank { uvec4 w[4]; } c1;
layout(std140, set = 0, binding = 2) uniform Data { uvec4 w[4]; } c3;
layout(std430, set = 0, binding = 0) buffer Out { uint v[]; } sums;
void main() {
    uint i = gl_GlobalInvocationID.x;
    sums.v[i] = c1.w[i / 4u][i % 4u] + c3.w[i / 4u][i % 4u];
}
