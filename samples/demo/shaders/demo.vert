#version 450
// The demo's vertex shader: a quad from the vertex index; its second output is never written.
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 never_written;
void main() {
    vec2 corner = vec2(float(gl_VertexIndex & 1), float((gl_VertexIndex >> 1) & 1));
    uv = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
