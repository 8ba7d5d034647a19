// The WebTransport wire pieces Chromium needs and the session's own JSON
// checks: settings, stream and datagram prefixes, the close capsule, the
// capsule limit, error-code mapping, record ops, datagram acceptance and
// host control fields.
#include "media_sender/session_messages.h"
#include "webtransport/wt_framing.h"

#include <gtest/gtest.h>

using namespace quillmere;

TEST(WebTransportWire, SettingsAndPrefixes) {
  auto settings = wt::server_settings();
  for (auto id : {h3::setting_enable_connect_protocol, wt::setting_enable_webtransport, wt::setting_h3_datagram, wt::setting_h3_datagram_draft}) {
    SCOPED_TRACE(id);
    // Each setting must be present with the value 1; their order in the list does not matter.
    EXPECT_NE(std::find(settings.begin(), settings.end(), std::pair<std::uint64_t, std::uint64_t> {id, 1}), settings.end());
  }
  // 0x40 0x41 is 0x41 as a two-byte variable-length integer, and the session id follows. The
  // length of 3 is spelled out because the zero byte would otherwise end the string.
  EXPECT_EQ(wt::bidi_stream_prefix(0), std::string("\x40\x41\x00", 3));
  EXPECT_EQ(wt::bidi_stream_prefix(4), std::string("\x40\x41\x04", 3));
  // A datagram carries the session id divided by four, so 8 travels as 2.
  EXPECT_EQ(wt::datagram_prefix(8), "\x02");
  EXPECT_EQ(wt::stream_error_code(0), 0x52e4a40fa8dbu);
  EXPECT_EQ(wt::stream_error_code(0x1e), 0x52e4a40fa8dbu + 0x1e + 1) << "every 0x1e codes skip one reserved value";
}

TEST(WebTransportWire, Datagrams) {
  const std::string datagram = std::string("\x02") + "motion";
  auto parts = wt::split_datagram(datagram);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->session_id, 8);
  EXPECT_EQ(parts->payload, "motion");
  const std::string longer("\x40\x41x", 3);
  auto two_byte = wt::split_datagram(longer);
  ASSERT_TRUE(two_byte);
  // The top two bits of 0x4041 give the length and the rest is 65, so the session id is 260 and
  // the payload is "x".
  EXPECT_EQ(two_byte->session_id, 65 * 4);
  EXPECT_FALSE(wt::split_datagram(""));
  // 0x40 announces a two-byte integer, but the second byte is not there.
  EXPECT_FALSE(wt::split_datagram("\x40")) << "a cut session id";
}

TEST(WebTransportWire, CloseCapsuleAndCapsuleReader) {
  auto frame = wt::close_session_frame(7, "Session ended");
  auto header = h3::read_frame_header(frame);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, h3::frame_data);
  std::string_view capsule = std::string_view(frame).substr(header->header_size);
  EXPECT_EQ(capsule.substr(0, 2), "\x68\x43") << "0x2843 as a two-byte variable-length integer";

  // Fed a byte at a time, the reader returns the capsule whole once.
  wt::capsule_reader reader;
  std::vector<wt::capsule_reader::capsule> got;
  for (char c : capsule) {
    for (auto &done : reader.feed(std::string_view(&c, 1))) {
      got.push_back(done);
    }
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, wt::capsule_close_session);
  // The payload is the code 7 in four big-endian bytes, then the reason text.
  EXPECT_EQ(got[0].payload, std::string("\0\0\0\x07", 4) + "Session ended");

  std::string oversized;
  h3::write_varint(oversized, 0x1234);
  // Only the type and a length one above the limit are written. The reader has to fail on these
  // alone, without waiting for a body or buffering it.
  h3::write_varint(oversized, wt::capsule_limit + 1);
  wt::capsule_reader limited;
  EXPECT_TRUE(limited.feed(oversized).empty());
  EXPECT_TRUE(limited.failed()) << "refused on its length, before the body arrives";
}

TEST(SessionMessages, OpsAndDatagrams) {
  struct op_case {
    std::string text;
    std::optional<std::string> op;
  };
  // An object without a usable "op" gives an empty string, and a null counts as absent. A number
  // as "op", a list or broken JSON gives nullopt. Keys are case-sensitive, so "OP" and "Op" are
  // not seen.
  for (const auto &c : std::vector<op_case> {
         {R"({"op":"ping","sent":1})", "ping"},
         {R"({"OP":"stop"})", ""},
         {R"({"Op":"ping"})", ""},
         {R"({"op":null})", ""},
         {R"({"sent":1})", ""},
         {R"({"op":7})", std::nullopt},
         {R"(["op"])", std::nullopt},
         {"{", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_op(c.text), c.op);
  }
  std::string motion = R"({"op":"motion","x":1})";
  EXPECT_TRUE(is_motion_datagram(motion));
  // Trailing spaces keep the JSON valid, so size is the only difference between the two checks.
  EXPECT_TRUE(is_motion_datagram(motion + std::string(1200 - motion.size(), ' '))) << "1200 bytes";
  EXPECT_FALSE(is_motion_datagram(motion + std::string(1201 - motion.size(), ' '))) << "1201 bytes";
  EXPECT_FALSE(is_motion_datagram(R"({"op":"buttons"})"));
}

TEST(SessionMessages, HostControlFields) {
  auto ready = read_host_control(R"({"type":"ready","bitrate":20000,"fps":60,"adaptiveBitrate":true,"width":1920,"height":1080,"codec":"h264"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, "ready");
  EXPECT_EQ(ready->bitrate, 20000);
  EXPECT_EQ(ready->fps, 60);
  EXPECT_TRUE(ready->adaptive);
  EXPECT_EQ(ready->width, 1920);
  auto sparse = read_host_control(R"({"type":"pong","sent":3})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->bitrate, 0) << "absent fields read as zero";
  // One field of the wrong type refuses the whole record. The width here is 2^64 - 1, too large
  // for a signed 64-bit number.
  for (auto bad : {R"({"type":1})", R"({"bitrate":"fast"})", R"({"fps":1.5})", R"({"adaptiveBitrate":1})",
                   R"({"width":18446744073709551615})", "[]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_host_control(bad));
  }
}
