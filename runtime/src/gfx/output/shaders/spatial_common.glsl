// Shared by the spatial passes: the reversible tone curve that lets linear HDR values through
// filters made for 0..1, and the 16 x 16 tile walk (64 invocations, four pixels each).
vec3 tone_wrap(vec3 v, float k) {
    vec3 x = max(v, vec3(0.0)) * k;
    return x / (1.0 + x);
}
vec3 tone_unwrap(vec3 x, float k) {
    x = clamp(x, 0.0, 0.999);
    return x / (1.0 - x) / k;
}
ivec2 tile_pixel(uint q) {
    uvec2 base = gl_WorkGroupID.xy * 16u + uvec2(gl_LocalInvocationIndex % 8u, gl_LocalInvocationIndex / 8u);
    return ivec2(base + uvec2((q & 1u) * 8u, (q >> 1u) * 8u));
}
