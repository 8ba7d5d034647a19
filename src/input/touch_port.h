#pragma once
// The captured area's geometry as the video side posts it on a stream's
// "touch_port" event at each encoder (re)start; input maps the client's
// absolute pointer, touch and pen coordinates through it.

#include <cstdint>

namespace input {

  struct touch_port_t {
    std::int32_t offset_x = 0;  // origin of the captured area in the desktop
    std::int32_t offset_y = 0;
    std::int32_t width = 0;  // the stream's picture size
    std::int32_t height = 0;
    std::int32_t env_width = 0;  // the whole desktop
    std::int32_t env_height = 0;
    float client_offset_x = 0;  // offset of the scaled picture inside the client's picture
    float client_offset_y = 0;
    float scalar_inv = 1;  // 1 / scale
  };

}  // namespace input
