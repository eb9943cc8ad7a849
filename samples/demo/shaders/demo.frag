#version 450
// The demo's fragment shader: two textures of the game's texture pool sampled through the
// sampler pool, as pool-indexed arrays.
layout(set = 0, binding = 0) uniform sampler s_cb0_40000000[32];
layout(set = 0, binding = 1) uniform texture2D t_cb0_40000000[64];
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(sampler2D(t_cb0_40000000[3], s_cb0_40000000[0]), uv) * 0.5 +
             texture(sampler2D(t_cb0_40000000[17], s_cb0_40000000[1]), uv) * 0.5;
}
