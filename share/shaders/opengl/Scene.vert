#version 330 core
// One triangle that covers the whole viewport, made from the vertex index
// alone: no vertex data is bound. Texture row 0 lands on framebuffer row 0,
// so pictures keep their memory order (top row first).

out vec2 tex;

void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  tex = corner;
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
