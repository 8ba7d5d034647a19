/*
 * Checks the text side of the negotiation without a server: writing the session description, and
 * turning an ANNOUNCE body into a session configuration. The second goes in two stages, first
 * splitting the body into named attributes, then checking and converting their values, which
 * yields either a configuration or a refusal. The Announce tests mostly start from an accepted
 * attribute map, change an attribute or an input, and look at the outcome through negotiated() or
 * refused().
 */
#include "stream/session_description.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

  using namespace rtsp_stream;

  // A remainder without LF is not returned but fails the expectation: "a\nb" gives one line and
  // leaves start at 2 against a size of 3.
  std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends in LF";
    return lines;
  }

  TEST(SessionDescription, NoEncryptionHevcOnly) {
    description_inputs_t inputs;
    inputs.input_feature_flags = 3;
    inputs.encryption_mode = 0;
    inputs.encoder.hevc_mode = 2;
    const std::string text = session_description(inputs);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Comparing the whole list pins order and repetition too: the 21101 line is expected twice.
    EXPECT_EQ(lines_of(text), (std::vector<std::string> {
                                "a=x-vt-general.featureFlags:3",
                                "a=x-vt-general.encryptionSupported:5",
                                "a=x-vt-general.encryptionRequested:1",
                                "sprop-parameter-sets=AAAAAU",
                                "a=fmtp:97 surround-params=21101",
                                "a=fmtp:97 surround-params=21101",
                                "a=fmtp:97 surround-params=642012453",
                                "a=fmtp:97 surround-params=660012345",
                                "a=fmtp:97 surround-params=85301245367",
                                "a=fmtp:97 surround-params=88001234567",
                              }));
  }

  // The supported values differ in one bit, 5 | 2 = 7, and of the three modes only mode 2 requests
  // all that it supports.
  TEST(SessionDescription, EncryptionModesCodecsAndClientSurround) {
    struct case_t {
      int mode;
      const char *supported;
      const char *requested;
    } cases[] = {{0, "5", "1"}, {1, "7", "1"}, {2, "7", "7"}};
    for (const auto &c : cases) {
      description_inputs_t inputs;
      inputs.encryption_mode = c.mode;
      inputs.encoder.av1_mode = 3;
      inputs.encoder.ref_frame_invalidation = true;
      inputs.surround_params = "660012345";
      auto lines = lines_of(session_description(inputs));
      ASSERT_GE(lines.size(), 7u);
      EXPECT_EQ(lines[1], std::string("a=x-vt-general.encryptionSupported:") + c.supported);
      EXPECT_EQ(lines[2], std::string("a=x-vt-general.encryptionRequested:") + c.requested);
      EXPECT_EQ(lines[3], "a=x-nv-video[0].refPicInvalidation:1");
      EXPECT_EQ(lines[4], "a=rtpmap:98 AV1/90000");
      EXPECT_EQ(lines[5], "a=fmtp:97 surround-params=660012345");
      EXPECT_EQ(lines[6], "a=fmtp:97 surround-params=660012345");
      // Thirteen is three general lines, one each for reference invalidation and AV1, the client's
      // surround line twice, and the six surround lines of the test above: the client's lines are
      // added, not exchanged for them.
      EXPECT_EQ(lines.size(), 13u);
    }
  }

  // The input mixes line ends and near misses. The space after 1392 is dropped and the later 1024
  // ignored; a line without "a=" or without a colon yields nothing, while an empty value is kept
  // as an entry.
  TEST(AnnounceAttributes, LinesAndFirstValueWins) {
    auto attributes = parse_announce_attributes(
      "v=0\r\ns=ignored:1\r\na=x-nv-video[0].packetSize:1392 \r\n\r\na=x-nv-video[0].packetSize:1024\na=empty:\r\na=no-colon\r\na=tail:cut");
    EXPECT_EQ(attributes.at("x-nv-video[0].packetSize"), "1392");
    EXPECT_EQ(attributes.at("empty"), "");
    EXPECT_EQ(attributes.count("no-colon"), 0u);
    EXPECT_EQ(attributes.count("tail"), 0u);  // no line end after it
    EXPECT_EQ(attributes.count("ignored"), 0u);
  }

  // No entry can be spared: the first Announce test removes each in turn and expects a refusal.
  // Returned by value, so a test may alter its copy.
  announce_attributes_t required_attributes() {
    return {
      {"x-nv-audio.surround.numChannels", "2"},
      {"x-nv-audio.surround.channelMask", "3"},
      {"x-nv-audio.surround.AudioQuality", "0"},
      {"x-nv-video[0].packetSize", "1392"},
      {"x-nv-video[0].clientViewportHt", "1080"},
      {"x-nv-video[0].clientViewportWd", "1920"},
      {"x-nv-video[0].maxFPS", "60"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "20000"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "1"},
      {"x-nv-video[0].maxNumReferenceFrames", "0"},
    };
  }

  announce_inputs_t inputs_with(int fec_percentage = 20) {
    announce_inputs_t inputs;
    inputs.fec_percentage = fec_percentage;
    return inputs;
  }

  // The expectation does not stop the test, so a refusal gives back a default configuration where
  // std::get would throw. The caller's own checks then run on default values and may fail as well.
  stream::session_config_t negotiated(const announce_attributes_t &attributes, const announce_inputs_t &inputs = inputs_with()) {
    auto result = session_config_from_announce(attributes, inputs);
    EXPECT_TRUE(std::holds_alternative<stream::session_config_t>(result));
    return std::holds_alternative<stream::session_config_t>(result) ? std::get<stream::session_config_t>(result) : stream::session_config_t {};
  }

  bool refused(const announce_attributes_t &attributes, const announce_inputs_t &inputs = inputs_with()) {
    return std::holds_alternative<announce_refusal_t>(session_config_from_announce(attributes, inputs));
  }

  TEST(Announce, RequiredAttributesAndDefaults) {
    auto config = negotiated(required_attributes());
    EXPECT_EQ(config.monitor.width, 1920);
    EXPECT_EQ(config.monitor.height, 1080);
    EXPECT_EQ(config.monitor.framerate, 60);
    EXPECT_EQ(config.monitor.bitrate, 20000);
    EXPECT_EQ(config.packetsize, 1392);
    // The attribute map sets none of the next four values, so these are defaults.
    EXPECT_EQ(config.audio.packet_duration, 5);
    EXPECT_EQ(config.control_protocol_type, 1);
    EXPECT_EQ(config.audio_qos_type, 4);
    EXPECT_EQ(config.video_qos_type, 5);
    // The default feature flags (135) lack the audio-encryption bit 0x20.
    EXPECT_EQ(config.encryption_flags_enabled, 0u);
    EXPECT_FALSE(config.monitor.browser_stream);

    for (const auto &[name, value] : required_attributes()) {
      auto attributes = required_attributes();
      attributes.erase(name);
      EXPECT_TRUE(refused(attributes)) << name;
    }
  }

  // Feature flag 32 is the bit 0x20 that the default flags lack. It adds 4 to the 3 the client
  // enabled, which gives 7.
  TEST(Announce, EncryptionFlags) {
    auto attributes = required_attributes();
    attributes["x-vt-general.encryptionEnabled"] = "3";
    attributes["x-nv-general.featureFlags"] = "32";
    EXPECT_EQ(negotiated(attributes).encryption_flags_enabled, 7u);
  }

  TEST(Announce, HostHeaderDecidesStereoQuality) {
    struct case_t {
      const char *quality;
      std::optional<std::string> host;
      bool high_quality;
    } cases[] = {
      {"1", "0.0.0.0", false},
      {"0", "192.168.1.2", true},
      {"1", std::nullopt, true},
      {"0", std::nullopt, false},
    };
    for (const auto &c : cases) {
      auto attributes = required_attributes();
      attributes["x-nv-audio.surround.AudioQuality"] = c.quality;
      auto inputs = inputs_with();
      inputs.host_option = c.host;
      EXPECT_EQ(negotiated(attributes, inputs).audio.flags[audio::config_t::high_quality], c.high_quality)
        << c.quality << ' ' << c.host.value_or("(none)");
    }
  }

  TEST(Announce, HostAudioFromTheLaunch) {
    auto inputs = inputs_with();
    inputs.host_audio = true;
    EXPECT_TRUE(negotiated(required_attributes(), inputs).audio.flags[audio::config_t::host_audio]);
    EXPECT_FALSE(negotiated(required_attributes()).audio.flags[audio::config_t::host_audio]);
  }

  // The digits are channels, streams, coupled streams, then one mapping digit per channel.
  // 642012453 has 4 + 2 = 6 channels and needs 3 + 6 = 9 characters, so the seven of 6330124 are
  // too few. Parameters that do not fit are no reason to refuse: the session is negotiated without
  // the custom flag.
  TEST(Announce, CustomSurroundParameters) {
    struct case_t {
      const char *channels;
      const char *params;
      bool custom;
    } cases[] = {
      {"6", "642012453", true},
      {"6", "642012456", false},   // mapping digit 6 is not below 6
      {"8", "642012453", false},   // channel count differs
      {"6", "6330124", false},     // too short
      {"6", "643012453", false},   // streams + coupled != channels
      {"8", "85301245367", true},
      {"6", "abc", false},         // too short to be looked at
    };
    for (const auto &c : cases) {
      auto attributes = required_attributes();
      attributes["x-nv-audio.surround.numChannels"] = c.channels;
      auto inputs = inputs_with();
      inputs.surround_params = c.params;
      auto config = negotiated(attributes, inputs);
      EXPECT_EQ(config.audio.flags[audio::config_t::custom_surround_params], c.custom) << c.params;
      if (c.custom) {
        EXPECT_EQ(config.audio.custom_stream_params.channel_count, c.params[0] - '0');
        EXPECT_EQ(config.audio.custom_stream_params.streams, c.params[1] - '0');
        // The mapping begins after three digits, so entry 3 is character 6, which is 4 in both
        // accepted rows.
        EXPECT_EQ(config.audio.custom_stream_params.mapping[3], c.params[6] - '0');
      }
    }
  }

  // The figures can be followed by hand. 15000 * 0.8 = 12000, less 512 and 500, is 10988. The
  // small 1000 fits deductions by share: 800 less a fifth (160) is 640, less a tenth (64) is 576.
  // At 81 % there is no scaling, and 9308 remains.
  TEST(Announce, ConfiguredBitrateIsAdjusted) {
    struct case_t {
      const char *configured;
      int fec;
      const char *quality;
      int bitrate;
    } cases[] = {
      {"15000", 20, "1", 10988},
      {"1000", 20, "0", 576},
      {"10000", 81, "0", 10000 - 192 - 500},  // not scaled for FEC
      {"0", 20, "0", 20000},                 // not configured: the maximum stays
    };
    for (const auto &c : cases) {
      auto attributes = required_attributes();
      attributes["x-ml-video.configuredBitrateKbps"] = c.configured;
      attributes["x-nv-audio.surround.AudioQuality"] = c.quality;
      EXPECT_EQ(negotiated(attributes, inputs_with(c.fec)).monitor.bitrate, c.bitrate) << c.configured;
    }
  }

  // Each value goes into an otherwise accepted map, so it alone decides. The accepted 17 and 43
  // pin the exact borders beside 16 and 44. 4294987296 is 2^32 + 20000, so the range has to be
  // checked before narrowing, or it would pass as an ordinary bitrate.
  TEST(Announce, OutOfRangeParametersAreRefused) {
    struct case_t {
      const char *name;
      const char *value;
      bool refused;
    } cases[] = {
      {"x-nv-video[0].packetSize", "16", true},   // no room for shard payload
      {"x-nv-video[0].packetSize", "17", false},
      {"x-nv-video[0].packetSize", "0", true},
      {"x-nv-video[0].packetSize", "-1392", true},
      {"x-nv-video[0].packetSize", "65460", true},
      {"x-nv-video[0].maxFPS", "0", true},
      {"x-nv-video[0].maxFPS", "-60", true},
      {"x-nv-video[0].clientViewportWd", "0", true},
      {"x-nv-video[0].clientViewportHt", "100000", true},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "0", true},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "99999999999", true},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "4294987296", true},  // 20000 once cut to 32 bits
      {"x-ml-video.configuredBitrateKbps", "-5", true},
      {"x-ml-video.configuredBitrateKbps", "99999999999", true},
      {"x-ml-video.configuredBitrateKbps", "1", true},  // nothing left after the deductions
      // At 20 % a full block has 212 data shards: 43 parity shards fill it to 255.
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "43", false},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "44", true},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "300", true},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "-1", true},
      {"x-nv-audio.surround.numChannels", "0", true},
      {"x-nv-audio.surround.numChannels", "100000000", true},
    };
    for (const auto &c : cases) {
      auto attributes = required_attributes();
      attributes[c.name] = c.value;
      EXPECT_EQ(refused(attributes), c.refused) << c.name << '=' << c.value;
    }
  }

  // At 20 %, 255 / 1.2 rounds down to 212 data shards and leaves 43. Zero is a case of its own:
  // the expected limit is the full 255, where the same subtraction would leave 0.
  TEST(Announce, MinimumParityLimitFollowsTheFecPercentage) {
    EXPECT_EQ(max_min_required_fec_packets(20), 43);
    EXPECT_EQ(max_min_required_fec_packets(0), 255);
    // A block of 255 / 1.5 = 170 data shards at 50 % leaves 85.
    EXPECT_EQ(max_min_required_fec_packets(50), 85);
  }

}  // namespace
