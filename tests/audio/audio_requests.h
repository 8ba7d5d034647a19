#pragma once
// Stream audio requests as a session would fill them from the client's parameters.

#include "audio/audio.h"

namespace test_requests {

  inline audio::config_t request(int channels, bool high_quality = false, int packet_duration = 5) {
    audio::config_t config;
    config.channels = channels;
    config.packet_duration = packet_duration;
    config.flags[audio::config_t::high_quality] = high_quality;
    return config;
  }

  inline audio::config_t custom(int channels, bool high_quality, audio::stream_params_t params,
                                int packet_duration = 5) {
    auto config = request(channels, high_quality, packet_duration);
    config.flags[audio::config_t::custom_surround_params] = true;
    config.custom_stream_params = params;
    return config;
  }

}  // namespace test_requests
