#version 330 core
// Luma of the picture: the Y row of the colour block, then its range.

uniform sampler2D image;

layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};

in vec2 tex;
layout(location = 0) out float luma;

void main() {
  vec3 rgb = texture(image, tex).rgb;
  float y = dot(color_vec_y.xyz, rgb) + color_vec_y.w;
  luma = y * range_y.x + range_y.y;
}
