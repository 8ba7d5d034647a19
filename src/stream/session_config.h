#pragma once
// The stream configuration that RTSP ANNOUNCE negotiates and a stream
// session copies as a whole.

#include "audio/audio.h"
#include "video/config.h"

#include <cstdint>

namespace stream {

  // Encryption flag bits.
  namespace encryption {
    inline constexpr std::uint32_t control = 0x01;
    inline constexpr std::uint32_t video = 0x02;
    inline constexpr std::uint32_t audio = 0x04;
  }  // namespace encryption

  struct session_config_t {
    audio::config_t audio;
    video::config_t monitor;

    std::int32_t packetsize = 0;
    std::int32_t min_required_fec_packets = 0;
    std::int32_t ml_feature_flags = 0;
    std::int32_t control_protocol_type = 0;
    std::int32_t audio_qos_type = 0;
    std::int32_t video_qos_type = 0;

    std::uint32_t encryption_flags_enabled = 0;
  };

}  // namespace stream
