#include "x11_display.h"

#include "foundation/logging.h"

#include <algorithm>

namespace platf {

  void x11_blend_cursor(Display *display, img_t &img, int offset_x, int offset_y) {
    XFixesCursorImage *cursor = x11::fix_GetCursorImage(display);
    if (!cursor) {
      BOOST_LOG(error_log) << "Couldn't get cursor from XFixesGetCursorImage";
      return;
    }

    // Frames of other pixel sizes (16 or 8 bits per pixel servers) get no
    // pointer rather than writes past their rows.
    if (img.data && img.pixel_pitch == 4) {
      // A pointer hanging over the left or top edge is drawn from the edge,
      // shifted rather than clipped.
      auto px = static_cast<std::int16_t>(cursor->x - cursor->xhot - offset_x);
      auto py = static_cast<std::int16_t>(cursor->y - cursor->yhot - offset_y);
      int x = std::max<int>(px, 0);
      int y = std::max<int>(py, 0);

      int rows = std::min<int>(cursor->height, std::max(img.height - y, 0));
      int columns = std::min<int>(cursor->width, std::max(img.width - x, 0));
      int frame_stride = img.row_pitch / img.pixel_pitch;

      for (int r = 0; r < rows; ++r) {
        const unsigned long *source = cursor->pixels + static_cast<std::size_t>(r) * cursor->width;
        auto *target = reinterpret_cast<std::uint32_t *>(img.data) + static_cast<std::size_t>(y + r) * frame_stride + x;
        for (int c = 0; c < columns; ++c) {
          auto p = static_cast<std::uint32_t>(source[c]);
          unsigned alpha = p >> 24;
          if (alpha == 255) {
            target[c] = p;
            continue;
          }
          auto *bytes = reinterpret_cast<std::uint8_t *>(&target[c]);
          for (int k = 0; k < 3; ++k) {
            unsigned blended = (bytes[k] * (255 - alpha) + 127) / 255 + ((p >> (8 * k)) & 255);
            bytes[k] = static_cast<std::uint8_t>(blended);
          }
        }
      }
    }

    x11::Free(cursor);
  }

}  // namespace platf
