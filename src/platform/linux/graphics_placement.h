#pragma once
// Where a captured picture lands in an encoder frame of another size: scaled
// with its aspect ratio kept and centred, the rest of the frame left as bars.
// Both the OpenGL and the CUDA converters place pictures this way.

namespace graphics {

  struct picture_placement {
    int offset_x = 0;
    int offset_y = 0;
    int width = 0;
    int height = 0;
    float zoom = 1.0f;  // frame pixels per picture pixel
  };

  // Single precision, every result truncated toward zero.
  inline picture_placement place_picture(int in_width, int in_height, int out_width, int out_height) {
    float zoom_x = static_cast<float>(out_width) / static_cast<float>(in_width);
    float zoom_y = static_cast<float>(out_height) / static_cast<float>(in_height);
    float zoom = zoom_y < zoom_x ? zoom_y : zoom_x;
    float scaled_width = static_cast<float>(in_width) * zoom;
    float scaled_height = static_cast<float>(in_height) * zoom;
    return {
      static_cast<int>((static_cast<float>(out_width) - scaled_width) * 0.5f),
      static_cast<int>((static_cast<float>(out_height) - scaled_height) * 0.5f),
      static_cast<int>(scaled_width),
      static_cast<int>(scaled_height),
      zoom,
    };
  }

}  // namespace graphics
