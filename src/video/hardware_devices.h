#pragma once
// Base hardware devices of the hardware encoders, made per session.

#include "foundation/either.h"
#include "platform/avcodec_handles.h"

#include <string>

namespace platf {
  class avcodec_encode_device_t;
}  // namespace platf

namespace video {

  using hw_device_result_t = util::Either<platf::av_buffer_owner, int>;

  // FFmpeg CUDA device on the default CUDA device (primary context).
  hw_device_result_t create_cuda_hw_device(platf::avcodec_encode_device_t *device);

  // The encode device's own hook when it has one, else an FFmpeg VAAPI
  // device on the render node (FFmpeg's default device when none is named).
  hw_device_result_t create_vaapi_hw_device(platf::avcodec_encode_device_t *device);

  // The DRM render node VAAPI devices are opened on.
  std::string vaapi_render_node();

}  // namespace video
