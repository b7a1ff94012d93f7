#version 450
// 8-bit limited range: luma 16..235, chroma 16..240, normalised by 255.
#include "yuv_common.glsl"

void main() {
  float y = texture(sampler2D(luma, planes), uv).r;
  vec2 c = texture(sampler2D(chroma, planes), uv).rg - vec2(0.5);
  colour = bt709((y - 16.0 / 255.0) * (255.0 / 219.0), c.x * (255.0 / 224.0), c.y * (255.0 / 224.0));
}
