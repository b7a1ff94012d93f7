#version 450
// One triangle that covers the whole target; the scissor limits it to a corner box.
void main() {
  int i = gl_VertexIndex;
  vec2 p = vec2(i == 1 ? 3.0 : -1.0, i == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
