#version 330 core
// Copies the picture, or draws the cursor over it: the alpha is kept for
// the blending the cursor pass enables.

uniform sampler2D image;

in vec2 tex;
layout(location = 0) out vec4 color;

void main() {
  color = texture(image, tex);
}
