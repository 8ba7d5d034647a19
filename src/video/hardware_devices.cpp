/*
 * Opens the base GPU device for a CUDA or VAAPI encode session and hands its FFmpeg buffer
 * reference to the caller, or -1 after a failure. Both makers return through the same result type,
 * and an owner takes the raw reference on success.
 */
#include "hardware_devices.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/encode_device.h"
#include "platform/linux/render_node.h"
#include "video/av_error.h"

namespace video {

  hw_device_result_t create_cuda_hw_device(platf::avcodec_encode_device_t *device) {
    (void) device;
    AVBufferRef *hw_device = nullptr;
    // Flags 1: use the primary context, which the CUDA encode devices share.
    auto status = av_hwdevice_ctx_create(&hw_device, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 1);
    if (status < 0) {
      BOOST_LOG(error_log) << "Failed to create a CUDA device: " << av_error_text(status);
      return hw_device_result_t::failure(-1);
    }
    return platf::av_buffer_owner {hw_device};
  }

  hw_device_result_t create_vaapi_hw_device(platf::avcodec_encode_device_t *device) {
    AVBufferRef *hw_device = nullptr;
    // A set data pointer is called as a function of type hw_device_hook_t, so code that fills it
    // must store such a function there. A nonzero result from the hook becomes -1, without a log
    // line here.
    if (device && device->data) {
      auto hook = reinterpret_cast<platf::hw_device_hook_t>(device->data);
      if (hook(device, &hw_device) != 0) {
        return hw_device_result_t::failure(-1);
      }
      return platf::av_buffer_owner {hw_device};
    }

    auto render_node = vaapi_render_node();
    auto status = av_hwdevice_ctx_create(&hw_device, AV_HWDEVICE_TYPE_VAAPI,
                                         render_node.empty() ? nullptr : render_node.c_str(), nullptr, 0);
    if (status < 0) {
      BOOST_LOG(error_log) << "Failed to create a VAAPI device: " << av_error_text(status);
      return hw_device_result_t::failure(-1);
    }
    return platf::av_buffer_owner {hw_device};
  }

  std::string vaapi_render_node() {
    return platf::resolve_render_node();
  }

}  // namespace video
