#version 450
// The overlay's UI vertices: pixel positions mapped to clip space by a scale and a shift.
layout(location = 0) in vec2 in_pos;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;
layout(push_constant) uniform Push {
    vec2 scale;
    vec2 shift;
} pc;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
    out_colour = in_colour;
    out_uv = in_uv;
    gl_Position = vec4(in_pos * pc.scale + pc.shift, 0.0, 1.0);
}
