/*
 * Feeds hand-built EDID blocks to parse_edid and checks both the summary it returns and the
 * warning it logs. Helpers build a valid 128-byte block and then damage single parts of it, so
 * each refusal has a known cause. The logger is one shared instance, so each test must remove its
 * callback before the captured locals go away.
 */
#include "display_device/edid.h"
#include "display_device/logging.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace display_device;

namespace {

  using bytes = std::vector<std::uint8_t>;

  // A base block with the fixed header, the given identity bytes 8..15 and a correct checksum.
  bytes edid_block(std::initializer_list<std::uint8_t> identity) {
    bytes block(128, 0);
    const std::uint8_t header[] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), block.begin());
    // Identity bytes left out stay zero; more than eight would run into the bytes that follow.
    std::copy(identity.begin(), identity.end(), block.begin() + 8);
    // The start value 0u makes the sum an unsigned int; a byte-sized one would wrap.
    const auto sum = std::accumulate(block.begin(), block.end() - 1, 0u);
    // All 128 bytes must sum to a multiple of 256. For the ABC block the sum is 1672, the
    // remainder 136 and this byte 120. With remainder 0 the cast turns 256 into 0, which is still
    // right.
    block[127] = static_cast<std::uint8_t>(256 - sum % 256);
    return block;
  }

  // Takes the block by value, so the shared original stays intact for the other cases.
  bytes changed(bytes data, std::size_t index, std::uint8_t value) {
    data[index] = value;
    return data;
  }

  // An extension block whose own checksum is wrong.
  bytes with_bad_extension(bytes base) {
    // The 128 added bytes sum to 2176, which is 128 more than a multiple of 256.
    base.resize(256, 0x11);
    return base;
  }

  struct edid_case {
    const char *name;
    bytes data;
    std::optional<EdidSummary> expected;
    std::string message;  // the warning logged, empty for none
  };

}  // namespace

TEST(DisplayDeviceEdid, ReadsIdentityOrSaysWhyNot) {
  // 0x0443 holds three five-bit letters, 1, 2 and 3, for ABC. The product code and serial are
  // little-endian: 34 12 reads as 1234.
  const auto abc = edid_block({0x04, 0x43, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00});
  const EdidSummary abc_summary {"ABC", "1234", 1};
  // The broken header also upsets the checksum, yet the header warning is expected, so the header
  // must be checked first.
  const std::vector<edid_case> cases {
    {"documented example", abc, abc_summary, ""},
    {"short product code keeps leading zeros", edid_block({0x04, 0x43, 0xAB, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), EdidSummary {"ABC", "00AB", 0xFFFFFFFF}, ""},
    {"letters Z and A", edid_block({0x68, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), EdidSummary {"ZAA", "0000", 0x01000000}, ""},
    {"empty data is silent", {}, std::nullopt, ""},
    {"127 bytes", bytes(abc.begin(), abc.end() - 1), std::nullopt, "EDID data size is too small: 127"},
    {"broken header", changed(abc, 7, 0xFF), std::nullopt, "EDID data does not contain fixed header."},
    {"wrong checksum", changed(abc, 127, abc[127] + 1), std::nullopt, "EDID checksum verification failed."},
    {"letter code 0", edid_block({0x00, 0x00}), std::nullopt, "EDID manufacturer id is out of range."},
    {"letter code 27", edid_block({0x6C, 0x21}), std::nullopt, "EDID manufacturer id is out of range."},
    {"only the base block is checked", with_bad_extension(abc), abc_summary, ""},
  };

  for (const auto &c : cases) {
    std::vector<std::pair<Logger::LogLevel, std::string>> logged;
    Logger::instance().installCallback([&logged](Logger::LogLevel l, const std::string &text) { logged.emplace_back(l, text); });
    const auto summary = parse_edid(c.data);
    // Removed before the assertion below can leave the test, since the callback refers to the
    // local vector.
    Logger::instance().installCallback({});

    EXPECT_EQ(summary, c.expected) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(logged.empty()) << c.name;
    }
    else {
      ASSERT_EQ(logged.size(), 1u) << c.name;
      EXPECT_EQ(logged[0], std::make_pair(Logger::LogLevel::warning, c.message)) << c.name;
    }
  }
}

TEST(DisplayDeviceEdid, WarningsFollowTheLoggerLevel) {
  int calls = 0;
  Logger::instance().installCallback([&calls](Logger::LogLevel, const std::string &) { ++calls; });
  Logger::instance().changeLevel(Logger::LogLevel::error);
  EXPECT_FALSE(parse_edid(bytes(10, 0)));
  // Put back because the level outlives this test and would silence warnings that others expect.
  Logger::instance().changeLevel(Logger::LogLevel::info);
  Logger::instance().installCallback({});
  EXPECT_EQ(calls, 0);
}
