#pragma once
// What the host asks of the sound server: a control connection that owns the
// virtual sinks and the default-sink switch, and record streams on a sink's monitor.

#include "platform/capture_status.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platf {

  // Index into the speaker table; channel mappings are arrays of these, one per channel.
  enum speaker_index : std::uint8_t {
    front_left,
    front_right,
    front_center,
    low_frequency,
    back_left,
    back_right,
    side_left,
    side_right,
  };
  inline constexpr int speaker_count = 8;

  struct virtual_sink_names {
    std::string stereo = "sink-veltrane-stereo";
    std::string surround51 = "sink-veltrane-surround51";
    std::string surround71 = "sink-veltrane-surround71";
  };

  struct sink_record {
    // The server's default sink before any virtual sink existed; empty when it named none.
    std::string host_sink;
    // Present only when all three virtual sinks are available.
    std::optional<virtual_sink_names> virtual_sinks;
  };

  class mic_t {
  public:
    // Fills the whole buffer (frame size x channels interleaved floats).
    virtual capture_status read_samples(std::span<float> samples) = 0;
    virtual ~mic_t() = default;
  };

  class audio_control_t {
  public:
    // 0 once the server confirmed the new default sink, -1 otherwise.
    virtual int set_default_sink(const std::string &sink) = 0;

    // Records the monitor of the configured, last defaulted or server default sink.
    // mapping holds one speaker index per channel. Null when no such monitor can be recorded.
    virtual std::unique_ptr<mic_t> open_microphone(std::span<const std::uint8_t> mapping, int channels,
                                                   std::uint32_t sample_rate, std::uint32_t frame_size) = 0;

    virtual bool is_sink_available(const std::string &sink) = 0;

    // Creates the missing virtual sinks and reports them with the host's sink; empty when listing failed.
    virtual std::optional<sink_record> sink_info() = 0;

    virtual ~audio_control_t() = default;
  };

  // Null when the sound server cannot be reached.
  std::unique_ptr<audio_control_t> create_audio_control();

}  // namespace platf
