/*
 * Checks AES contexts in GCM, CBC and ECB mode against fixed vectors, by round trips and by their
 * return codes. Plaintext goes in as a string view made by as_text, and GCM and CBC take an IV
 * with each call. GCM encryption returns the ciphertext length without the tag, CBC encryption the
 * padded length, and GCM decryption and ECB calls return 0. Refused calls give -1, except GCM
 * input shorter than a tag, which throws. GCM and CBC encryption write through raw pointers, so
 * the caller sizes the buffer first, while GCM decryption and ECB fill a vector.
 */
#include "foundation/crypto_cipher.h"
#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

using crypto_test::as_text;
using crypto_test::from_hex;

namespace {

  const auto zero_key = from_hex("00000000000000000000000000000000");
  const auto nist_key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto nist_block = from_hex("6bc1bee22e409f96e93d7e117393172a");

}  // namespace

TEST(AesGcm, MatchesKnownAnswerWithTagFirst) {
  // Published AES-128-GCM vector: zero key, zero 96-bit IV, one zero block.
  crypto::aes_gcm_context gcm(zero_key, false);
  const crypto::iv_t iv(12, 0);
  const std::vector<std::uint8_t> plaintext(16, 0);
  // The tag takes the first 16 bytes and the ciphertext follows, so the buffer needs 32 bytes
  // although the call returns 16.
  std::vector<std::uint8_t> out(16 + plaintext.size());
  ASSERT_EQ(gcm.encrypt_tagged(as_text(plaintext), out.data(), iv), 16);
  EXPECT_EQ(std::vector(out.begin(), out.begin() + 16), from_hex("ab6e47d42cec13bdf53a67b21257bddf"));
  EXPECT_EQ(std::vector(out.begin() + 16, out.end()), from_hex("0388dace60b6a392f328c2b971b2fe78"));

  std::vector<std::uint8_t> tag(16), cipher(plaintext.size());
  // The split call must agree with the joined one for the same key, IV and plaintext; only the
  // placement of the tag differs.
  ASSERT_EQ(gcm.encrypt_with_tag(as_text(plaintext), tag.data(), cipher.data(), iv), 16);
  EXPECT_EQ(tag, std::vector(out.begin(), out.begin() + 16));
  EXPECT_EQ(cipher, std::vector(out.begin() + 16, out.end()));
}

TEST(AesGcm, RoundTripsAcrossIvsAndRefusesTampering) {
  crypto::aes_gcm_context sender(nist_key, false), receiver(nist_key, false);
  // The text has 52 bytes, three blocks and 4 bytes over. GCM does not pad, so the ciphertext has
  // 52 bytes too.
  const std::string message = "control message of some length, not a block multiple";
  for (std::uint8_t counter = 0; counter < 3; ++counter) {
    crypto::iv_t iv(12, 0);
    // Both contexts stay in use while the IV changes, which shows that a call is not bound to the
    // IV of the one before.
    iv[0] = counter;
    std::vector<std::uint8_t> wire(16 + message.size());
    ASSERT_EQ(sender.encrypt_tagged(message, wire.data(), iv), static_cast<int>(message.size()));

    std::vector<std::uint8_t> plain;
    ASSERT_EQ(receiver.decrypt(as_text(wire), plain, iv), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), message);

    // Bytes 0 and 15 are the ends of the tag, 16 is the first ciphertext byte and 67 (16 + 52 - 1)
    // the last.
    for (std::size_t flip : {std::size_t {0}, std::size_t {15}, std::size_t {16}, wire.size() - 1}) {
      auto tampered = wire;
      tampered[flip] ^= 0x01;
      EXPECT_EQ(receiver.decrypt(as_text(tampered), plain, iv), -1) << "flipped byte " << flip;
    }
    auto wrong_iv = iv;
    wrong_iv[11] ^= 0x80;
    EXPECT_EQ(receiver.decrypt(as_text(wire), plain, wrong_iv), -1);
  }
}

TEST(AesGcm, EmptyPlaintextIsJustTheTagAndShortInputThrows) {
  crypto::aes_gcm_context gcm(nist_key, false);
  const crypto::iv_t iv(16, 7);
  std::vector<std::uint8_t> wire(16, 0xEE);
  ASSERT_EQ(gcm.encrypt_tagged("", wire.data(), iv), 0);
  // Starts filled, so the empty result below proves that decrypt discards old contents.
  std::vector<std::uint8_t> plain {1, 2, 3};
  ASSERT_EQ(gcm.decrypt(as_text(wire), plain, iv), 0);
  EXPECT_TRUE(plain.empty());
  EXPECT_THROW(gcm.decrypt(as_text(wire).substr(0, 15), plain, iv), std::out_of_range);
}

TEST(AesGcm, RefusesAnIvOfAnotherLengthThanTheFirst) {
  crypto::aes_gcm_context gcm(nist_key, false);
  std::vector<std::uint8_t> out(16 + 4);
  // The first IV fixes the length for this context at 16 bytes, so the 12-byte IV after it is
  // refused, though GCM allows that length.
  ASSERT_EQ(gcm.encrypt_tagged("abcd", out.data(), crypto::iv_t(16, 1)), 4);
  EXPECT_EQ(gcm.encrypt_tagged("abcd", out.data(), crypto::iv_t(12, 1)), -1);
}

TEST(AesCbc, PaddingSizesAndKnownFirstBlock) {
  crypto::aes_cbc_context cbc(nist_key, true);
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<std::uint8_t> out(64);
  // Padding adds a whole block when the input already ends on a block boundary, so 16 bytes become
  // 32. Only the first block is compared with the vector; the second holds padding.
  ASSERT_EQ(cbc.encrypt(as_text(nist_block), out.data(), iv), 32);
  EXPECT_EQ(std::vector(out.begin(), out.begin() + 16), from_hex("7649abac8119b246cee98e9b12e9197d"));

  // The expected size is (length / 16 + 1) * 16: 15 gives 16, while 16 and 17 both give 32.
  for (auto [length, expected] : {std::pair {0, 16}, {15, 16}, {16, 32}, {17, 32}}) {
    EXPECT_EQ(cbc.encrypt(std::string(static_cast<std::size_t>(length), 'x'), out.data(), iv), expected) << length;
  }
  // Each call starts over from its own IV: the same input twice gives the same output.
  std::vector<std::uint8_t> again(64);
  ASSERT_EQ(cbc.encrypt(as_text(nist_block), again.data(), iv), 32);
  EXPECT_EQ(std::vector(again.begin(), again.begin() + 16), from_hex("7649abac8119b246cee98e9b12e9197d"));
}

TEST(AesEcb, KnownAnswerRoundTripAndPartialBlockRefused) {
  crypto::aes_ecb_context ecb(nist_key, false);
  std::vector<std::uint8_t> cipher;
  ASSERT_EQ(ecb.encrypt(as_text(nist_block), cipher), 0);
  EXPECT_EQ(cipher, from_hex("3ad77bb40d7a3660a89ecaf32466ef97"));

  const std::string two_blocks(32, 'k');
  ASSERT_EQ(ecb.encrypt(two_blocks, cipher), 0);
  ASSERT_EQ(cipher.size(), 32u);
  std::vector<std::uint8_t> plain;
  ASSERT_EQ(ecb.decrypt(as_text(cipher), plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), two_blocks);

  // 20 bytes are one block and 4 bytes over, and this context does not pad, so the call is
  // refused.
  EXPECT_EQ(ecb.encrypt(std::string(20, 'k'), cipher), -1);
  // A failed call leaves no state behind.
  ASSERT_EQ(ecb.encrypt(as_text(nist_block), cipher), 0);
  EXPECT_EQ(cipher, from_hex("3ad77bb40d7a3660a89ecaf32466ef97"));
}

TEST(CipherContext, WrongKeySizeFailsEveryOperation) {
  // AES keys have 16, 24 or 32 bytes. The constructors accept the 8-byte key without a sign, and
  // the error shows up as -1 from the first operation.
  const std::vector<std::uint8_t> short_key(8, 1);
  std::vector<std::uint8_t> out(64), vec;
  EXPECT_EQ(crypto::aes_gcm_context(short_key, false).encrypt_tagged("abc", out.data(), crypto::iv_t(12, 0)), -1);
  EXPECT_EQ(crypto::aes_cbc_context(short_key, true).encrypt("abc", out.data(), crypto::iv_t(16, 0)), -1);
  EXPECT_EQ(crypto::aes_ecb_context(short_key, false).encrypt(std::string(16, 'a'), vec), -1);
}
