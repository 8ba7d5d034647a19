#pragma once
// The two texts of the RTSP negotiation: the session description DESCRIBE
// sends, and the client's stream parameters ANNOUNCE reads into a session
// configuration. Pure functions, so every rule can be checked without a socket.

#include "video/encoder_probe.h"
#include "stream/session_config.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace rtsp_stream {

  struct description_inputs_t {
    int input_feature_flags = 0;
    int encryption_mode = 0;  // of the client's address: 0 never .. 2 mandatory
    video::encoder_probe_status_t encoder;
    std::string surround_params;  // from the launch
  };

  // Lines ending in a single LF.
  std::string session_description(const description_inputs_t &inputs);

  // "a=name:value" lines of the body; the first line of a name wins.
  using announce_attributes_t = std::map<std::string, std::string, std::less<>>;
  announce_attributes_t parse_announce_attributes(std::string_view payload);

  struct announce_inputs_t {
    bool host_audio = false;       // from the launch
    std::string surround_params;   // from the launch
    std::optional<std::string> host_option;  // the request's "Host" header
    int fec_percentage = 0;
  };

  // Why ANNOUNCE is answered 400; already logged where it says so.
  struct announce_refusal_t {
    std::string reason;
  };

  std::variant<stream::session_config_t, announce_refusal_t> session_config_from_announce(const announce_attributes_t &attributes,
                                                                                          const announce_inputs_t &inputs);

  // The encoding bitrate left for video out of the client's configured
  // bitrate once FEC, audio and overhead are taken off; 64-bit so that no
  // client value can overflow it.
  std::int64_t adjusted_bitrate(std::int64_t configured_kbps, int fec_percentage, std::int64_t channels, bool high_quality);

  // Largest "minRequiredFecPackets" for which a full FEC block still fits in
  // 255 shards at the given FEC percentage.
  int max_min_required_fec_packets(int fec_percentage);

  // Limits of the client-controlled numbers.
  inline constexpr std::int64_t max_viewport_side = 16384;
  inline constexpr std::int64_t max_fps = 1000;
  // A shard carries a 16-byte header part beyond the packet size and its
  // payload room is the packet size less 16; encrypted, it is sent after a
  // 32-byte prefix and must fit one UDP datagram.
  inline constexpr std::int64_t min_packet_size = 17;
  inline constexpr std::int64_t max_packet_size = 65507 - 32 - 16;
  // Bitrates are kbps; bits per second must still fit 32 bits.
  inline constexpr std::int64_t max_bitrate_kbps = 2147483;
  inline constexpr std::int64_t max_audio_channels = 8;

}  // namespace rtsp_stream
