#pragma once
// The capture and encoder layout a stream request asks for, checked against
// what the speaker table and Opus accept before anything touches the server.

#include "audio/audio.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace audio {

  // Largest Opus packet a stream sends.
  inline constexpr int max_opus_packet_bytes = 1400;

  struct stream_layout_t {
    std::int32_t sample_rate;
    std::int32_t channel_count;
    std::int32_t streams;
    std::int32_t coupled_streams;
    std::array<std::uint8_t, 8> mapping;
    std::int32_t bitrate;
    std::int32_t frame_size;  // samples per channel in one packet

    std::span<const std::uint8_t> channel_mapping() const { return {mapping.data(), std::size_t(channel_count)}; }
    std::size_t samples_per_frame() const { return std::size_t(frame_size) * std::size_t(channel_count); }
  };

  // Empty, with the reason logged, when the request is outside those bounds.
  std::optional<stream_layout_t> resolve_layout(const config_t &config);

}  // namespace audio
