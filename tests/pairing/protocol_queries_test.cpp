#include "pairing/protocol_request_log.h"
#include "pairing/server_info.h"
#include "pairing/xml_reply.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

TEST(ServerInfo, CodecBitsFollowTheProbe) {
  struct codec_case {
    const char *label;
    video::encoder_probe_status_t codecs;
    bool guests;
    std::uint32_t mask;
  };
  const codec_case cases[] = {
    {"H.264 only", {}, false, 0x1},
    {"HEVC 10-bit 4:4:4, H.264 4:4:4", {.hevc_mode = 3, .av1_mode = 1, .yuv444_h264 = true, .yuv444_hevc = true}, false, 0x1c0301},
    {"HEVC 8-bit, AV1 10-bit", {.hevc_mode = 2, .av1_mode = 3}, false, 0x30101},
    {"AV1 8-bit 4:4:4", {.hevc_mode = 1, .av1_mode = 2, .yuv444_av1 = true}, false, 0x210001},
    {"4:4:4 without the codec", {.hevc_mode = 1, .av1_mode = 1, .yuv444_hevc = true, .yuv444_av1 = true}, false, 0x1},
    {"fronting guests", {}, true, 0x30301},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.label);
    EXPECT_EQ(pairhttp::codec_mode_support(entry.codecs, entry.guests), entry.mask);
  }
}

TEST(ServerInfo, LocalIpOfIpv6IsTheLoopbackText) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(pairhttp::local_ip_text(ip::make_address("192.168.1.20")), "192.168.1.20");
  EXPECT_EQ(pairhttp::local_ip_text(ip::make_address("::ffff:10.0.0.7")), "10.0.0.7");
  EXPECT_EQ(pairhttp::local_ip_text(ip::make_address("fe80::1%1")), "127.0.0.1");
  EXPECT_EQ(pairhttp::local_ip_text(ip::make_address("2001:db8::5")), "127.0.0.1");
}

// A hand-edited host name, a file name or a client's text in a reply: what
// XML cannot hold shows as U+FFFD, so a client's parser still reads it.
TEST(XmlReply, TextFromOutsideIsWrittenAsWellFormedXml) {
  const std::string fffd = "\xEF\xBF\xBD";
  pairhttp::reply_tree tree;
  pairhttp::set_status(tree, 200, "Caf\xE9");
  tree.add("root.hostname", "Caf\xC3\xA9 <&> \"PC\"");
  tree.add("root.control", std::string("a\x01" "b\x1F\tc\0", 7));
  tree.add("root.nonchar", "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD");
  EXPECT_EQ(pairhttp::xml_reply_text(tree),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\" status_message=\"Caf" + fffd +
              "\"><hostname>Caf\xC3\xA9 &lt;&amp;&gt; &quot;PC&quot;</hostname><control>a" + fffd + "b" + fffd + "\tc" + fffd +
              "</control><nonchar>" + fffd + fffd + fffd + "</nonchar></root>");
}

TEST(RequestLog, SecretsAreRedactedWhateverTheirCase) {
  log_capture log;
  httpkit::header_map headers {{"authorization", "Bearer SECRET-TOKEN"}, {"Cookie", "session=SECRET-COOKIE"}, {"Host", "h"}};
  auto query = httpkit::parse_query_string("RIKEY=SECRET-KEY&phrase=SECRET-PHRASE&clientpairingsecret=SECRET-PAIR&uniqueid=visible");
  pairhttp::log_protocol_request(pairhttp::protocol_tunnel::none, "GET", "/pair", headers, query);

  auto text = log.text();
  for (const char *line : {"TUNNEL :: NONE", "METHOD :: GET", "DESTINATION :: /pair", "authorization -- [redacted]",
                           "Cookie -- [redacted]", "Host -- h", "RIKEY -- [redacted]", "phrase -- [redacted]",
                           "clientpairingsecret -- [redacted]", "uniqueid -- visible", " [--] "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}
