#version 330 core
// Cb and Cr of the picture, interleaved in the two channels of the chroma
// plane as NV12 and P010 store them.

uniform sampler2D image;

layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};

in vec2 tex_right;
in vec2 tex_left;
layout(location = 0) out vec2 chroma;

void main() {
  vec3 rgb = (texture(image, tex_left).rgb + texture(image, tex_right).rgb) * 0.5;
  float u = dot(color_vec_u.xyz, rgb) + color_vec_u.w;
  float v = dot(color_vec_v.xyz, rgb) + color_vec_v.w;
  chroma = vec2(u, v) * range_uv.x + range_uv.y;
}
