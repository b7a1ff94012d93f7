#version 450
// One triangle that covers the whole target; the uv transform picks the part of the picture shown.
layout(set = 0, binding = 3) uniform UvTransform {
  vec4 xform;  // scale x, scale y, offset x, offset y
};
layout(location = 0) out vec2 uv;

void main() {
  int i = gl_VertexIndex;
  float a = float((i << 1) & 2);
  float b = float(i & 2);
  // Clip space has y down in Vulkan, so b = 0 is the top row of the target and samples the
  // picture's top row.
  gl_Position = vec4(2.0 * a - 1.0, 2.0 * b - 1.0, 0.0, 1.0);
  uv = vec2(a * xform.x + xform.z, b * xform.y + xform.w);
}
