#version 450
// The draw demo's vertex shader: a position and a colour from one vertex buffer.
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 col;
layout(location = 0) out vec4 v;
void main() {
    v = col;
    gl_Position = vec4(pos, 0.0, 1.0);
}
