#include "foundation/hex_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(HexText, WritesLowerAndUpperCaseWithHighNibbleFirst) {
  const std::string bytes("\x01\xAB\xF0", 3);
  EXPECT_EQ(util::bytes_to_lower_hex(bytes), "01abf0");
  EXPECT_EQ(util::bytes_to_lower_hex(3, bytes.data()), "01abf0");
  EXPECT_EQ(util::bytes_to_lower_hex(std::string_view {}), "");
  EXPECT_EQ(util::bytes_to_upper_hex(bytes), "01ABF0");
  // Reversed order moves whole bytes; each keeps its high nibble first.
  EXPECT_EQ(util::bytes_to_upper_hex(std::string("\x12\x34", 2), false), "3412");
}

// The strict reading of one digit, for texts that must be hexadecimal
// throughout: only 0-9, a-f and A-F count, the letters after f do not.
TEST(HexText, OneDigitOfEitherCase) {
  const std::pair<char, int> cases[] = {
    {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
    {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'z', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (auto [c, value] : cases) {
    EXPECT_EQ(util::hex_digit_value(c), value) << static_cast<int>(static_cast<unsigned char>(c));
  }
}

TEST(HexText, ReadsLeniently) {
  struct read_case {
    std::string text;
    std::string in_order;
    std::string reversed;
  };
  const read_case cases[] = {
    {"0aFf", std::string("\x0a\xff", 2), std::string("\xff\x0a", 2)},
    {"0a:ff", std::string("\x0a\xff", 2), std::string("\xff\x0a", 2)},
    {" 0a-f f\n", std::string("\x0a\xff", 2), std::string("\xff\x0a", 2)},
    // An odd count drops the first digit, not the last.
    {"abc", "\xbc", "\xbc"},
    {"a", "", ""},
    {"", "", ""},
    // Letters past "f" count on ("g" is 16, "z" is 35) and fold into the byte by OR.
    {"g0", std::string("\x00", 1), std::string("\x00", 1)},
    {"1z", "\x33", "\x33"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.text);
    EXPECT_EQ(util::hex_to_bytes(entry.text, true), entry.in_order);
    EXPECT_EQ(util::hex_to_bytes(entry.text, false), entry.reversed);
  }
}

TEST(HexText, UuidTextGroupsUpperCaseDigitsInByteOrder) {
  util::uuid_t uuid {};
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(util::uuid_to_text(uuid), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
}

TEST(HexText, GeneratedIdsCarryTheirMasksAndDiffer) {
  static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = util::generate_uuid();
    EXPECT_EQ(uuid[7] & ~0x2F, 0);
    EXPECT_EQ(uuid[9] & ~0x9F, 0);
    auto text = util::uuid_to_text(uuid);
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}
