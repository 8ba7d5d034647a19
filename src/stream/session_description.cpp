#include "stream/session_description.h"

#include "audio/audio.h"
#include "foundation/logging.h"
#include "stream/decimal_text.h"

#include <algorithm>
#include <array>
#include <functional>

namespace rtsp_stream {

  namespace {

    constexpr std::string_view surround_prefix = "a=fmtp:97 surround-params=";

    // Every attribute ANNOUNCE reads; a null fallback makes it required.
    struct attribute_t {
      const char *name;
      const char *fallback;
    };

    constexpr attribute_t attributes[] = {
      {"x-nv-audio.surround.numChannels", nullptr},
      {"x-nv-audio.surround.channelMask", nullptr},
      {"x-nv-aqos.packetDuration", "5"},
      {"x-nv-audio.surround.AudioQuality", nullptr},
      {"x-nv-general.useReliableUdp", "1"},
      {"x-nv-video[0].packetSize", nullptr},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "0"},
      {"x-ml-general.featureFlags", "0"},
      {"x-nv-aqos.qosTrafficType", "4"},
      {"x-nv-vqos[0].qosTrafficType", "5"},
      {"x-vt-general.encryptionEnabled", "0"},
      {"x-nv-general.featureFlags", "135"},
      {"x-nv-video[0].clientViewportHt", nullptr},
      {"x-nv-video[0].clientViewportWd", nullptr},
      {"x-nv-video[0].maxFPS", nullptr},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", nullptr},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", nullptr},
      {"x-nv-video[0].maxNumReferenceFrames", nullptr},
      {"x-nv-video[0].encoderCscMode", "0"},
      {"x-nv-vqos[0].bitStreamFormat", "0"},
      {"x-nv-video[0].dynamicRangeMode", "0"},
      {"x-vt-video[0].chromaSamplingType", "0"},
      {"x-vt-video[0].intraRefresh", "0"},
      {"x-ml-video.configuredBitrateKbps", "0"},
    };

    constexpr std::uint32_t audio_encryption_feature = 0x20;

    struct bound_t {
      const char *name;
      std::int64_t min;
      std::int64_t max;
    };

    // Numbers that size buffers, divide or multiply further on.
    constexpr bound_t bounds[] = {
      {"x-nv-audio.surround.numChannels", 1, max_audio_channels},
      {"x-nv-video[0].packetSize", min_packet_size, max_packet_size},
      {"x-nv-video[0].clientViewportHt", 1, max_viewport_side},
      {"x-nv-video[0].clientViewportWd", 1, max_viewport_side},
      {"x-nv-video[0].maxFPS", 1, max_fps},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", 1, max_bitrate_kbps},
      {"x-ml-video.configuredBitrateKbps", 0, max_bitrate_kbps},
    };

    std::optional<announce_refusal_t> out_of_range(std::string_view name, std::int64_t value, std::int64_t min, std::int64_t max) {
      if (value >= min && value <= max) {
        return std::nullopt;
      }
      BOOST_LOG(warning_log) << "RTSP: ANNOUNCE parameter " << name << " [" << value << "] outside [" << min << ", " << max << ']';
      return announce_refusal_t {std::string {name} + " out of range"};
    }

    std::string mapping_digits(const audio::opus_stream_config &config, bool rotate) {
      std::array<std::uint8_t, 8> mapping {};
      std::copy_n(config.mapping, config.channel_count, mapping.begin());
      if (rotate) {
        std::rotate(mapping.begin() + 3, mapping.begin() + 4, mapping.begin() + 6);
      }
      std::string digits;
      for (int i = 0; i < config.channel_count; ++i) {
        digits += static_cast<char>('0' + mapping[i]);
      }
      return digits;
    }

    bool is_digit(char c) {
      return c >= '0' && c <= '9';
    }

    // "<channels><streams><coupled><one mapping digit per channel>" for 5.1 and 7.1.
    std::optional<audio::stream_params_t> custom_surround(std::string_view text, std::int64_t channels) {
      if (text.size() < 3 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2])) {
        return std::nullopt;
      }
      const int count = text[0] - '0';
      const int streams = text[1] - '0';
      const int coupled = text[2] - '0';
      if ((count != 6 && count != 8) || count != channels || streams + coupled != count ||
          text.size() != static_cast<std::size_t>(count) + 3) {
        return std::nullopt;
      }
      audio::stream_params_t params;
      params.channel_count = count;
      params.streams = streams;
      params.coupled_streams = coupled;
      for (int i = 0; i < count; ++i) {
        const char digit = text[3 + i];
        if (!is_digit(digit) || digit - '0' >= count) {
          return std::nullopt;
        }
        params.mapping[i] = static_cast<std::uint8_t>(digit - '0');
      }
      return params;
    }

  }  // namespace

  std::string session_description(const description_inputs_t &inputs) {
    std::string text;
    auto line = [&text](std::string_view content) {
      text += content;
      text += '\n';
    };
    line("a=x-vt-general.featureFlags:" + std::to_string(inputs.input_feature_flags));
    line(std::string {"a=x-vt-general.encryptionSupported:"} + (inputs.encryption_mode != 0 ? "7" : "5"));
    line(std::string {"a=x-vt-general.encryptionRequested:"} + (inputs.encryption_mode == 2 ? "7" : "1"));
    if (inputs.encoder.ref_frame_invalidation) {
      line("a=x-nv-video[0].refPicInvalidation:1");
    }
    if (inputs.encoder.hevc_mode != video::codec_mode::unsupported) {
      line("sprop-parameter-sets=AAAAAU");
    }
    if (inputs.encoder.av1_mode != video::codec_mode::unsupported) {
      line("a=rtpmap:98 AV1/90000");
    }
    if (!inputs.surround_params.empty()) {
      for (int i = 0; i < 2; ++i) {
        line(std::string {surround_prefix} + inputs.surround_params);
      }
    }
    for (std::size_t entry = 0; entry < audio::stream_configs.size(); ++entry) {
      const auto &config = audio::stream_configs[entry];
      line(std::string {surround_prefix} + std::to_string(config.channel_count) + std::to_string(config.streams) +
           std::to_string(config.coupled_streams) + mapping_digits(config, entry == 2 || entry == 4));
    }
    return text;
  }

  announce_attributes_t parse_announce_attributes(std::string_view payload) {
    announce_attributes_t found;
    for (;;) {
      const auto line_end = payload.find_first_of("\r\n");
      if (line_end == std::string_view::npos) {
        break;  // text after the last line end is not a line
      }
      const std::string_view line = payload.substr(0, line_end);
      payload.remove_prefix(line_end);
      payload.remove_prefix(std::min(payload.find_first_not_of("\r\n"), payload.size()));

      if (line.size() < 2 || !line.starts_with("a=")) {
        continue;
      }
      const auto colon = line.find(':', 2);
      if (colon == std::string_view::npos) {
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      if (value.ends_with(' ')) {
        value.remove_suffix(1);
      }
      found.emplace(std::string {line.substr(2, colon - 2)}, std::string {value});
    }
    return found;
  }

  std::int64_t adjusted_bitrate(std::int64_t configured_kbps, int fec_percentage, std::int64_t channels, bool high_quality) {
    std::int64_t bitrate = configured_kbps;
    if (fec_percentage <= 80) {
      bitrate = static_cast<std::int64_t>(static_cast<float>(bitrate) / (100.0f / static_cast<float>(100 - fec_percentage)));
    }
    const std::int64_t audio_kbps = (high_quality ? 256 : 96) * channels;
    bitrate -= std::min(audio_kbps, bitrate / 5);
    bitrate -= std::min<std::int64_t>(500, bitrate / 10);
    return bitrate;
  }

  int max_min_required_fec_packets(int fec_percentage) {
    if (fec_percentage <= 0) {
      return 255;  // no parity is made, so the minimum is never applied
    }
    return 255 - 25500 / (fec_percentage + 100);
  }

  std::variant<stream::session_config_t, announce_refusal_t> session_config_from_announce(const announce_attributes_t &given,
                                                                                          const announce_inputs_t &inputs) {
    std::map<std::string_view, std::int64_t> number;
    for (const auto &attribute : attributes) {
      auto found = given.find(std::string_view {attribute.name});
      if (found != given.end()) {
        number[attribute.name] = util::decimal_from_text(found->second);
      }
      else if (attribute.fallback) {
        number[attribute.name] = util::decimal_from_text(attribute.fallback);
      }
      else {
        return announce_refusal_t {std::string {"missing "} + attribute.name};
      }
    }
    for (const auto &bound : bounds) {
      if (auto refusal = out_of_range(bound.name, number[bound.name], bound.min, bound.max)) {
        return *refusal;
      }
    }
    if (auto refusal = out_of_range("x-nv-vqos[0].fec.minRequiredFecPackets", number["x-nv-vqos[0].fec.minRequiredFecPackets"], 0,
                                    max_min_required_fec_packets(inputs.fec_percentage))) {
      return *refusal;
    }

    // Narrowing below keeps the low 32 bits, as a 32-bit reader would have.
    auto int32 = [&](const char *name) {
      return static_cast<std::int32_t>(number[name]);
    };

    stream::session_config_t config;
    config.audio.flags[audio::config_t::host_audio] = inputs.host_audio;
    config.audio.channels = int32("x-nv-audio.surround.numChannels");
    config.audio.channel_mask = int32("x-nv-audio.surround.channelMask");
    config.audio.packet_duration = int32("x-nv-aqos.packetDuration");
    config.audio.flags[audio::config_t::high_quality] = number["x-nv-audio.surround.AudioQuality"] != 0;
    config.control_protocol_type = int32("x-nv-general.useReliableUdp");
    config.packetsize = int32("x-nv-video[0].packetSize");
    config.min_required_fec_packets = int32("x-nv-vqos[0].fec.minRequiredFecPackets");
    config.ml_feature_flags = int32("x-ml-general.featureFlags");
    config.audio_qos_type = int32("x-nv-aqos.qosTrafficType");
    config.video_qos_type = int32("x-nv-vqos[0].qosTrafficType");
    config.encryption_flags_enabled = static_cast<std::uint32_t>(number["x-vt-general.encryptionEnabled"]);
    if (static_cast<std::uint32_t>(number["x-nv-general.featureFlags"]) & audio_encryption_feature) {
      config.encryption_flags_enabled |= stream::encryption::audio;
    }
    config.monitor.height = int32("x-nv-video[0].clientViewportHt");
    config.monitor.width = int32("x-nv-video[0].clientViewportWd");
    config.monitor.framerate = int32("x-nv-video[0].maxFPS");
    config.monitor.bitrate = int32("x-nv-vqos[0].bw.maximumBitrateKbps");
    config.monitor.slices_per_frame = int32("x-nv-video[0].videoEncoderSlicesPerFrame");
    config.monitor.num_ref_frames = int32("x-nv-video[0].maxNumReferenceFrames");
    config.monitor.encoder_csc_mode = int32("x-nv-video[0].encoderCscMode");
    config.monitor.video_format = int32("x-nv-vqos[0].bitStreamFormat");
    config.monitor.dynamic_range = int32("x-nv-video[0].dynamicRangeMode");
    config.monitor.chroma_sampling_type = int32("x-vt-video[0].chromaSamplingType");
    config.monitor.enable_intra_refresh = int32("x-vt-video[0].intraRefresh");
    config.monitor.browser_stream = false;

    if (config.audio.channels == 2) {
      if (inputs.host_option) {
        BOOST_LOG(debug_log) << "Found Host: " << logging::clip_peer_text(*inputs.host_option);
        config.audio.flags[audio::config_t::high_quality] = inputs.host_option->find("0.0.0.0") == std::string::npos;
      }
    }
    else if (inputs.surround_params.size() > 3) {
      auto custom = custom_surround(inputs.surround_params, config.audio.channels);
      config.audio.flags[audio::config_t::custom_surround_params] = custom.has_value();
      if (custom) {
        config.audio.custom_stream_params = *custom;
      }
    }

    if (const std::int64_t configured = number["x-ml-video.configuredBitrateKbps"]; configured != 0) {
      BOOST_LOG(debug_log) << "Client configured bitrate is " << configured << " Kbps";
      const std::int64_t bitrate = adjusted_bitrate(configured, inputs.fec_percentage, config.audio.channels,
                                                    config.audio.flags[audio::config_t::high_quality]);
      BOOST_LOG(debug_log) << "Final adjusted video encoding bitrate is " << bitrate << " Kbps";
      if (auto refusal = out_of_range("adjusted video bitrate", bitrate, 1, max_bitrate_kbps)) {
        return *refusal;
      }
      config.monitor.bitrate = static_cast<std::int32_t>(bitrate);
    }
    return config;
  }

}  // namespace rtsp_stream
