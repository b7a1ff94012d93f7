#version 450
// One texture a draw command (the font atlas or a user texture), tinted by the vertex colour.
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 colour;

void main() { colour = v_colour * texture(image, v_uv); }
