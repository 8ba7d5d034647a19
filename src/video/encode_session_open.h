#pragma once
// Turning a capture display, an encoder record and a stream's request into a
// running FFmpeg encoder: first the encode device, then the session.

#include "platform/common.h"
#include "platform/encode_device.h"
#include "video/encode_session.h"
#include "video/encoder_definitions.h"
#include "video/config.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace video {

  std::unique_ptr<platf::encode_device_t> make_encode_device(platf::display_t &display, encoder_t &encoder,
                                                             const config_t &config);

  // width and height are the display's: they size the conversion, while the
  // encoded picture has the request's size. The request is checked against
  // `capabilities` when given (the encoder probe's own working set), else
  // against the set the probe published last.
  std::unique_ptr<encode_session_t> create_encode_session(platf::display_t &display, encoder_t &encoder,
                                                          const config_t &config, int width, int height,
                                                          std::unique_ptr<platf::encode_device_t> encode_device,
                                                          std::optional<capability_bits_t> capabilities = std::nullopt);

  std::unique_ptr<avcodec_encode_session_t> open_avcodec_session(platf::display_t &display, encoder_t &encoder,
                                                                 const config_t &config, int width, int height,
                                                                 std::unique_ptr<platf::avcodec_encode_device_t> encode_device,
                                                                 std::optional<capability_bits_t> capabilities = std::nullopt);

  // Rate control of a session, in bits per second and bits.
  struct rate_control_t {
    std::int64_t bit_rate = 0;
    std::int64_t rc_max_rate = 0;
    std::int64_t rc_min_rate = 0;  // 0: not set
    std::optional<int> rc_buffer_size;  // empty: not set
  };

  // kbps capped at "max_bitrate"; the buffer holds one frame, or one and a
  // half for a software encoder with several slices or HEVC.
  rate_control_t rate_control_for(const encoder_t &encoder, const config_t &config, int slices);

}  // namespace video
