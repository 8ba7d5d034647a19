#pragma once
// Frames in system memory that own their pixels, and the encode devices that
// take such frames for each memory kind.

#include "platform/common.h"

#include <memory>

namespace platf {

  // width x height 4-byte pixels, rows packed; the array is the image's own.
  class memory_img_t: public img_t {
  public:
    memory_img_t(int w, int h) {
      width = w;
      height = h;
      pixel_pitch = 4;
      row_pitch = w * 4;
      data = new std::uint8_t[static_cast<std::size_t>(w) * h * 4];
    }
    ~memory_img_t() override { delete[] data; }
  };

  // A VAAPI or CUDA device fed from system-memory frames, else the plain
  // device of the software encoder.
  std::unique_ptr<avcodec_encode_device_t> make_system_memory_device(memory_kind kind, int width, int height);

}  // namespace platf
