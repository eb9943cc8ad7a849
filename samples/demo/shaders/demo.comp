#version 450
// The demo's compute shader: integer texels fetched from a 3D texture and summed into a
// buffer with a float add made of compare-and-swap steps.
layout(local_size_x = 8) in;
layout(std430, set = 0, binding = 2) buffer Sums { uint v[]; } sums;
layout(set = 0, binding = 3) uniform sampler3D volume;
void add_at(uint i, float value) {
    float old = uintBitsToFloat(sums.v[i]);
    for (;;) {
        float expected = old;
        uint prev = atomicCompSwap(sums.v[i], floatBitsToUint(expected), floatBitsToUint(expected + value));
        if (prev == floatBitsToUint(expected)) break;
        old = uintBitsToFloat(prev);
    }
}
void main() {
    ivec3 p = ivec3(gl_GlobalInvocationID.x, 0, 0);
    uint bits = floatBitsToUint(texelFetch(volume, p, 0).x);
    add_at(0, float(bits & 0xFFu));
}
