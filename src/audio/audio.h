#pragma once
// A stream's sound: the host's audio captured from a sink monitor and encoded
// with Opus, posted packet by packet on an "audio_packets" queue.

#include "foundation/buffer.h"
#include "foundation/mail.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace audio {

  struct stream_params_t {
    std::int32_t channel_count = 0;
    std::int32_t streams = 0;          // Opus streams
    std::int32_t coupled_streams = 0;  // stereo-coupled streams among them
    std::array<std::uint8_t, 8> mapping {};  // one speaker index per channel
  };

  struct config_t {
    enum flags_e : int {
      high_quality,            // the high-quality row of the layout
      host_audio,              // keep the sound on the host's own output when one is known
      custom_surround_params,  // the client's stream layout replaces the row's
      max_flags,
    };

    std::int32_t packet_duration = 0;  // milliseconds per Opus packet
    std::int32_t channels = 0;         // 2, 6 and 8 pick a layout; anything else is stereo
    std::int32_t channel_mask = 0;
    stream_params_t custom_stream_params;
    std::bitset<max_flags> flags;
  };

  struct opus_stream_config {
    std::int32_t sample_rate;
    std::int32_t channel_count;
    std::int32_t streams;
    std::int32_t coupled_streams;
    const std::uint8_t *mapping;  // channel_count speaker indexes
    std::int32_t bitrate;         // all streams together
  };

  // Stereo, 5.1 and 7.1, each as a normal and a high-quality row.
  extern const std::array<opus_stream_config, 6> stream_configs;

  // Row of stream_configs: 2 -> 0/1, 6 -> 2/3, 8 -> 4/5, anything else -> 0.
  int stream_config_index(int channels, bool high_quality);

  // The caller's channel data and the Opus packet; the packet's array is 1400
  // bytes long, its length what the encoder used.
  using packet_t = std::pair<void *, util::buffer_t<std::uint8_t>>;
  using packet_queue_t = safe::mail_queue_t<packet_t>;

  // One frame per element: frame size x channels interleaved floats.
  using sample_queue_t = std::shared_ptr<safe::queue_t<std::vector<float>>>;

  // Body of a stream's audio thread: returns only once the hub's "shutdown" event
  // holds a value or is closed. Without a packet queue the packets go to the
  // process-wide "audio_packets" queue.
  void run_session_audio(safe::mail_t mail, config_t config, void *channel_data, packet_queue_t packets);

  // Encodes every frame taken from the sample queue until it is closed.
  void opus_encode_thread(sample_queue_t samples, config_t config, void *channel_data, packet_queue_t packets);

}  // namespace audio
