#pragma once
// A blocking record stream of float samples on a monitor source (simple API,
// its own connection to the default server).

#include "platform/audio.h"

#include <pulse/simple.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platf::pa {

  class mic_attr_t: public mic_t {
  public:
    capture_status read_samples(std::span<float> samples) override;
    ~mic_attr_t() override;

    pa_simple *record_stream = nullptr;
  };

  // Null when the layout does not fit the speaker table or the server refused the stream.
  std::unique_ptr<mic_attr_t> open_record_stream(std::span<const std::uint8_t> mapping, int channels,
                                                 std::uint32_t sample_rate, std::uint32_t frame_size,
                                                 const std::string &monitor);

}  // namespace platf::pa
