// HTTP/3 wire pieces: variable-length integers at their size boundaries,
// frame headers that arrive in parts, SETTINGS that repeat an identifier,
// and QPACK field sections both ways.
#include "http3/framing.h"
#include "http3/qpack.h"

#include <gtest/gtest.h>

using namespace quillmere::h3;

TEST(Http3Framing, VarintsAtTheirBoundaries) {
  for (auto [value, size] : std::vector<std::pair<std::uint64_t, std::size_t>> {
         {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4}, {1073741824, 8}, {(1ull << 62) - 1, 8}}) {
    SCOPED_TRACE(value);
    std::string bytes;
    write_varint(bytes, value);
    ASSERT_EQ(bytes.size(), size);
    auto read = read_varint(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, value);
    EXPECT_EQ(read->second, size);
    EXPECT_FALSE(read_varint(std::string_view(bytes).substr(0, size - 1))) << "a cut integer is incomplete, not a value";
  }
  // RFC 9000's own example: 0x9d7f3e7d is 494878333.
  EXPECT_EQ(read_varint(std::string("\x9d\x7f\x3e\x7d", 4))->first, 494878333u);
}

TEST(Http3Framing, FramesAndSettings) {
  auto settings = encode_settings({{setting_qpack_max_table_capacity, 0}, {0x2b603742, 1}});
  auto header = read_frame_header(settings);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, frame_settings);
  EXPECT_EQ(header->header_size + header->length, settings.size());
  EXPECT_FALSE(read_frame_header(settings.substr(0, 1)));
  auto decoded = decode_settings(std::string_view(settings).substr(header->header_size));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (settings_list {{setting_qpack_max_table_capacity, 0}, {0x2b603742, 1}}));

  std::string repeated;
  write_varint(repeated, 0x06);
  write_varint(repeated, 100);
  write_varint(repeated, 0x06);
  write_varint(repeated, 200);
  EXPECT_FALSE(decode_settings(repeated));
  EXPECT_FALSE(decode_settings(std::string("\x06", 1))) << "an identifier without its value";

  EXPECT_TRUE(is_reserved(0x21));
  EXPECT_TRUE(is_reserved(0x21 + 0x1f * 5));
  EXPECT_FALSE(is_reserved(0x41));
}

TEST(Http3Framing, FieldSectionsRoundTripWithoutADynamicTable) {
  qpack_codec encoder_side;
  qpack_codec decoder_side;
  field_list fields {{":status", "200"}, {"content-type", "text/html; charset=utf-8"}, {"x-quillmere", std::string(300, 'q')}};
  auto section = encoder_side.encode(0, fields);
  ASSERT_TRUE(section);
  auto decoded = decoder_side.decode(0, *section);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, fields);
  EXPECT_FALSE(decoder_side.decode(4, section->substr(0, section->size() - 3)));
  // A section that refers to a dynamic table entry we never allowed.
  EXPECT_FALSE(decoder_side.decode(8, std::string("\x02\x00\x80", 3)));
}
