layout(set = 0, binding = 0) uniform texture2D luma;
layout(set = 0, binding = 1) uniform texture2D chroma;
layout(set = 0, binding = 2) uniform sampler planes;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

// BT.709 from limited-range luma and chroma already expanded to full scale.
vec4 bt709(float y, float u, float v) {
  vec3 rgb = vec3(y + 1.5748 * v, y - 0.18732 * u - 0.46812 * v, y + 1.8556 * u);
  return vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
