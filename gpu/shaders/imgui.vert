#version 450
// The immediate-mode GUI's vertices: positions in points, mapped to clip space by a scale and
// an offset (push constants); colours are straight-alpha sRGB bytes.
layout(push_constant) uniform Transform {
  vec2 scale;
  vec2 translate;
} pc;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;

void main() {
  v_uv = uv;
  v_colour = colour;
  gl_Position = vec4(position * pc.scale + pc.translate, 0.0, 1.0);
}
