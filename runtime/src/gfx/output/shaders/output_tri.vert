#version 450
// One triangle that covers the whole target; uv is the destination coordinate (0..1 on screen).
layout(location = 0) out vec2 uv;
void main() {
    int i = gl_VertexIndex;
    uv = vec2((i << 1) & 2, i & 2);
    gl_Position = vec4(uv * 2.0 - 1.0, 0.0, 1.0);
}
