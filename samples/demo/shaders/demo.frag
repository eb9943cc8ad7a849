#version 450
// The demo's fragment shader: the textures bound to fragment texture slots 0, 1 and 2 (their
// handles in the texture constant buffer at 8, 10 and 12), each with the sampler of its handle.
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
layout(set = 2, binding = 1) uniform sampler2D tex_tcb_a;
layout(set = 2, binding = 2) uniform sampler2D tex_tcb_c;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
    colour = (texture(tex_tcb_8, uv) + texture(tex_tcb_a, uv) + texture(tex_tcb_c, uv)) / 3.0;
}
