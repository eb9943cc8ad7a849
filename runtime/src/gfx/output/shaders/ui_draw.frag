#version 450
// The UI's colour times its texture (the font atlas, or a mod's image).
layout(set = 0, binding = 0) uniform sampler2D atlas;
layout(location = 0) in vec4 in_colour;
layout(location = 1) in vec2 in_uv;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = in_colour * texture(atlas, in_uv); }
