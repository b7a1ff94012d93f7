#version 450
// Lossless pictures: the luma texture already holds the pixels; written unchanged.
#include "yuv_common.glsl"

void main() { colour = texture(sampler2D(luma, planes), uv); }
