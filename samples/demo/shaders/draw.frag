#version 450
// The draw demo's fragment shader: the vertex colour.
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 colour;
void main() { colour = v; }
