#include "platform/common.h"

#include "foundation/config.h"
#include "platform/encode_device.h"

namespace platf {

  std::string_view pixel_format_name(pixel_format format) {
    static constexpr std::string_view names[] {
      "yuv420p", "yuv420p10", "nv12", "p010", "ayuv", "yuv444p16", "y410", "unknown",
    };
    auto index = static_cast<std::size_t>(format);
    return index < std::size(names) ? names[index] : names[std::size(names) - 1];
  }

  display_t::display_t():
      sleep_target(std::chrono::steady_clock::now()),
      sleep_overshoot_logger(debug_log, "Frame capture sleep overshoot", "ms", std::chrono::seconds(20),
                             config::host.min_log_level <= 1) {}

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

  bool display_t::supports_codec(std::string_view, const platf::video_request_t &) {
    return true;
  }

}  // namespace platf
