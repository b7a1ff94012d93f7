#version 450
// The anti-aliased coverage of the window's rounded rectangle at this pixel, as alpha; the
// blend state multiplies what is already drawn by it.
layout(push_constant) uniform Geometry {
  vec2 size;      // surface size in physical pixels
  float radius;   // corner radius in physical pixels
  float padding;
} g;
layout(location = 0) out vec4 colour;

void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 centre = clamp(p, vec2(g.radius), g.size - vec2(g.radius));
  float coverage = clamp(g.radius - distance(p, centre) + 0.5, 0.0, 1.0);
  colour = vec4(0.0, 0.0, 0.0, coverage);
}
