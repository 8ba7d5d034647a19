#version 330 core
// The chroma pass draws one sample per 2x2 block of luma. Chroma sits on the
// left luma column of its block, so the fragment shader averages the two
// bilinear samples one luma pixel apart around that column: weights 1/4,
// 1/2, 1/4 across three columns, each over the block's two rows.

uniform float width_i;  // one luma pixel of the picture, in texture units

out vec2 tex_right;
out vec2 tex_left;

void main() {
  vec2 corner = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  tex_right = corner;
  tex_left = vec2(corner.x - width_i, corner.y);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
