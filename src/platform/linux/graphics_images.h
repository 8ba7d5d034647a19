#pragma once
// Frames that live in GPU memory: the DMA-BUF planes of one framebuffer and
// the images that carry them from the KMS and wlroots back-ends to the GPU
// interop layer.

#include "platform/common.h"

#include <cstdint>
#include <vector>

namespace egl {
  inline constexpr std::uint64_t modifier_invalid = 0x00ffffffffffffffULL;

  // One framebuffer as DMA-BUF planes. It does not own the descriptors: the
  // image that carries it closes them.
  struct surface_descriptor {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fds[4] = {-1, -1, -1, -1};
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    std::uint32_t pitches[4] = {};
    std::uint32_t offsets[4] = {};
  };

  // An image that carries the cursor. When a cursor is drawn the base fields
  // describe it: data points into `pixels`, width and height are its size on
  // screen; data is null when the frame has no cursor.
  class cursor_t: public platf::img_t {
  public:
    std::int32_t cursor_x = 0;
    std::int32_t cursor_y = 0;
    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
    // All ones in a fresh image, so the first cursor copy always happens.
    std::uint64_t pixels_serial = ~std::uint64_t {0};
    std::vector<std::uint8_t> pixels;
  };

  // A GPU frame of the KMS and wlroots back-ends. The image owns the plane
  // descriptors of `surface`: reset() and the destructor close them.
  class img_descriptor_t: public cursor_t {
  public:
    img_descriptor_t() = default;
    ~img_descriptor_t() override;

    // Closes every plane descriptor that is set and marks it unused.
    void reset();

    surface_descriptor surface;
    // 0 until the first captured frame, then the frame's number.
    std::uint64_t sequence = 0;
  };
}  // namespace egl
