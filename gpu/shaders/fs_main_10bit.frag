#version 450
// 10-bit limited range in 16-bit containers (value x 64): sampling reads value / 1024 to within
// 0.1 %; luma 64..940, chroma span 896 of 1024. The 8-bit constants do not fit here.
#include "yuv_common.glsl"

void main() {
  float y = texture(sampler2D(luma, planes), uv).r;
  vec2 c = texture(sampler2D(chroma, planes), uv).rg - vec2(0.5);
  colour = bt709((y - 64.0 / 1024.0) * (1024.0 / 876.0), c.x * (1024.0 / 896.0), c.y * (1024.0 / 896.0));
}
