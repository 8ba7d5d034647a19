/*
 * Pins the digest text and the PIN-derived key to fixed answers, and checks the random helpers and
 * the expiry text by their properties, since their output changes between calls. The properties
 * are length, alphabet, shape, even distribution and distance from the current time.
 */
#include "foundation/crypto_digest.h"
#include "foundation/crypto_random.h"
#include "foundation/expiry_timestamp.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <ctime>
#include <regex>

TEST(Digest, TextIsUpperHexFromLastByteToFirst) {
  // SHA-256 of "abc" starts with the bytes BA 78 16 and ends with 00 15 AD, so the reversed text
  // starts with AD1500.
  EXPECT_EQ(crypto::sha256_hex("abc"), "AD1500F261FF10B49C7A1796A36103B02322AE5DDE404141EACF018FBF1678BA");
  crypto::sha256_t counting {};
  for (std::size_t i = 0; i < counting.size(); ++i) {
    // Byte i holds the value i, so order shows directly: byte 31 comes first as 1F. Bytes are
    // reversed, but the two digits within a byte are not.
    counting[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(crypto::digest_hex_reversed(counting), "1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100");
}

TEST(Digest, PairingKeyIsFirstHalfOfSaltedDigest) {
  std::array<std::uint8_t, 16> salt {};
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = static_cast<std::uint8_t>(i);
  }
  auto key = crypto::pairing_key_from_pin(salt, "1234");
  EXPECT_EQ(std::vector(key.begin(), key.end()), crypto_test::from_hex("bad0b4f7cae08eb7c1b5acc763a8ed25"));
  // An empty PIN is accepted and still yields a key from the salt.
  auto empty_pin = crypto::pairing_key_from_pin(salt, "");
  EXPECT_EQ(std::vector(empty_pin.begin(), empty_pin.end()), crypto_test::from_hex("be45cb2605bf36bebde684841a28f0fd"));
}

TEST(Random, TextsStayInsideTheirAlphabet) {
  EXPECT_EQ(crypto::random_bytes(37).size(), 37u);
  EXPECT_TRUE(crypto::random_text(0, "ab").empty());
  EXPECT_THROW(crypto::random_text(4, ""), std::invalid_argument);

  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
  auto salt = crypto::random_text(16, alphabet);
  ASSERT_EQ(salt.size(), 16u);
  EXPECT_EQ(salt.find_first_not_of(alphabet), std::string::npos);

  auto token = crypto::random_uppercase_hex_token();
  // 64 hex digits stand for 32 bytes, so two equal tokens in the check below are practically
  // impossible.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(token, crypto::random_uppercase_hex_token());
}

TEST(Random, TextHasNoModuloBias) {
  // 192 letters: picking by byte modulo would give the first 64 letters two
  // chances in 256 each and the others one, so they would take half of all
  // draws instead of a third.
  std::string alphabet;
  for (int c = 0; c < 192; ++c) {
    alphabet += static_cast<char>(c);
  }
  // With this many draws the tolerance of 1000 is over eight standard deviations, while a biased
  // pick would miss by 10000.
  constexpr std::size_t draws = 60000;
  auto text = crypto::random_text(draws, alphabet);
  long low_letters = 0;
  for (char c : text) {
    // The cast matters where char is signed: letters from 128 up would be negative there and count
    // as low.
    low_letters += static_cast<unsigned char>(c) < 64 ? 1 : 0;
  }
  // Expected 20000 with a standard deviation near 115; the biased pick gives 30000.
  EXPECT_NEAR(low_letters, 20000, 1000);
}

TEST(Random, UuidIsVersion4InGroupedUpperHex) {
  // The fixed 4 is the version digit, and 8, 9, A or B are the digits whose top two bits are the
  // variant 10.
  static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  auto first = crypto::random_uuid_text();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_NE(first, crypto::random_uuid_text());
}

TEST(ExpiryTimestamp, EmptyForNoDaysElseUtcDaysAhead) {
  EXPECT_EQ(crypto::expiry_timestamp_utc(0), "");
  EXPECT_EQ(crypto::expiry_timestamp_utc(-3), "");

  auto text = crypto::expiry_timestamp_utc(1);
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
  std::tm parsed {};
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  const auto ahead = timegm(&parsed) - std::time(nullptr);
  EXPECT_GE(ahead, 86400 - 60);  // generous: a loaded machine may pause between the two clocks
  EXPECT_LE(ahead, 86400);
}
