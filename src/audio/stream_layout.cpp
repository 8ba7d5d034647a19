#include "audio/stream_layout.h"

#include "foundation/logging.h"
#include "platform/audio.h"

#include <algorithm>
#include <string>

namespace audio {

  namespace {

    constexpr std::uint8_t speaker_order[] {0, 1, 2, 3, 4, 5, 6, 7};

    // Opus frames last 2.5 to 120 ms; whole milliseconds leave these.
    constexpr std::int32_t opus_packet_durations[] {5, 10, 20, 40, 60, 80, 100, 120};

    void log_refusal(const std::string &why, std::int32_t value) {
      BOOST_LOG(error_log) << "Refusing audio request: " << why << ' ' << logging::wrap_in_brackets(std::to_string(value));
    }

  }  // namespace

  const std::array<opus_stream_config, 6> stream_configs {{
    {48000, 2, 1, 1, speaker_order, 96000},
    {48000, 2, 1, 1, speaker_order, 512000},
    {48000, 6, 4, 2, speaker_order, 256000},
    {48000, 6, 6, 0, speaker_order, 1536000},
    {48000, 8, 5, 3, speaker_order, 450000},
    {48000, 8, 8, 0, speaker_order, 2048000},
  }};

  int stream_config_index(int channels, bool high_quality) {
    int hq = high_quality ? 1 : 0;
    switch (channels) {
      case 2:
        return hq;
      case 6:
        return 2 + hq;
      case 8:
        return 4 + hq;
      default:
        return 0;
    }
  }

  std::optional<stream_layout_t> resolve_layout(const config_t &config) {
    const auto &row = stream_configs[stream_config_index(config.channels, config.flags[config_t::high_quality])];
    stream_layout_t layout {row.sample_rate, row.channel_count, row.streams, row.coupled_streams, {}, row.bitrate, 0};
    std::copy_n(row.mapping, row.channel_count, layout.mapping.begin());

    if (config.flags[config_t::custom_surround_params]) {
      const auto &custom = config.custom_stream_params;
      if (custom.channel_count < 1 || custom.channel_count > platf::speaker_count) {
        log_refusal("channel count outside 1 to 8", custom.channel_count);
        return std::nullopt;
      }
      // Keep the counts within the channel count so the packet arithmetic below stays
      // small; whether Opus accepts the combination is its encoder's decision.
      if (custom.streams < 1 || custom.streams > custom.channel_count) {
        log_refusal("stream count outside 1 to the channel count", custom.streams);
        return std::nullopt;
      }
      if (custom.coupled_streams < 0 || custom.coupled_streams > custom.channel_count) {
        log_refusal("coupled stream count outside 0 to the channel count", custom.coupled_streams);
        return std::nullopt;
      }
      for (int i = 0; i < custom.channel_count; ++i) {
        if (custom.mapping[i] >= platf::speaker_count) {
          log_refusal("speaker index outside the speaker table", custom.mapping[i]);
          return std::nullopt;
        }
      }
      layout.channel_count = custom.channel_count;
      layout.streams = custom.streams;
      layout.coupled_streams = custom.coupled_streams;
      layout.mapping = custom.mapping;
    }

    if (std::find(std::begin(opus_packet_durations), std::end(opus_packet_durations), config.packet_duration) ==
        std::end(opus_packet_durations)) {
      log_refusal("packet duration in milliseconds that Opus cannot code", config.packet_duration);
      return std::nullopt;
    }
    layout.frame_size = layout.sample_rate * config.packet_duration / 1000;

    // Opus fills the streams of a packet one after another: when the bitrate wants more
    // than a packet holds, the last streams get no bytes and their channels go silent.
    // Each stream but the last also spends up to two bytes on its length.
    std::int64_t fitting = std::int64_t(max_opus_packet_bytes - 2 * layout.streams) * 8 * 1000 / config.packet_duration;
    if (layout.bitrate > fitting) {
      BOOST_LOG(warning_log) << "Audio bitrate " << logging::wrap_in_brackets(std::to_string(layout.bitrate))
                             << " does not fit packets of " << logging::wrap_in_brackets(std::to_string(config.packet_duration))
                             << " ms; using " << logging::wrap_in_brackets(std::to_string(fitting));
      layout.bitrate = std::int32_t(fitting);
    }
    return layout;
  }

}  // namespace audio
