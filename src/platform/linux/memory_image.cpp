#include "memory_image.h"

#include "graphics_cuda.h"
#include "graphics_va.h"

#include "platform/encode_device.h"

namespace platf {

  std::unique_ptr<avcodec_encode_device_t> make_system_memory_device(memory_kind kind, int width, int height) {
    switch (kind) {
      case memory_kind::vaapi:
        return va::make_device(width, height, false);
      case memory_kind::cuda:
        return cuda::create_encode_device(width, height, false);
      default:
        return std::make_unique<avcodec_encode_device_t>();
    }
  }

}  // namespace platf
