// The capture interface's out-of-line base members, for test displays while
// the capture library that defines them is not part of this build.

#include "platform/common.h"
#include "platform/encode_device.h"

namespace platf {

  display_t::display_t():
      sleep_target(std::chrono::steady_clock::now()),
      sleep_overshoot_logger(debug_log, "Frame capture sleep overshoot", "ms", std::chrono::seconds {20}, false) {}

  display_t::~display_t() = default;

  std::unique_ptr<avcodec_encode_device_t> display_t::create_avcodec_device(pixel_format) {
    return nullptr;
  }

  std::unique_ptr<nvenc_encode_device_t> display_t::create_nvenc_device(pixel_format) {
    return nullptr;
  }

  bool display_t::hdr_active() {
    return false;
  }

  bool display_t::read_hdr_metadata(hdr_metadata &metadata) {
    metadata = {};
    return false;
  }

  bool display_t::supports_codec(std::string_view, const video::config_t &) {
    return true;
  }

}  // namespace platf
