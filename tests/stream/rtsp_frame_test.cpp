#include "stream/rtsp_frame.h"

#include <gtest/gtest.h>

#include <array>

namespace {

  using namespace rtsp_stream;

  const std::vector<std::uint8_t> key(16, 0x42);

  TEST(RtspFrame, InitialisationVectorLayout) {
    const crypto::iv_t client_iv = rtsp_iv(5, rtsp_direction::client);
    EXPECT_EQ(client_iv, (crypto::iv_t {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'C', 'R'}));
    const crypto::iv_t host_iv = rtsp_iv(0x01020304, rtsp_direction::host);
    EXPECT_EQ(host_iv, (crypto::iv_t {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 'H', 'R'}));
  }

  TEST(RtspFrame, SealedFrameOpensWithTheSameSequenceAndDirectionOnly) {
    crypto::aes_gcm_context sender {key, false};
    crypto::aes_gcm_context receiver {key, false};
    const std::string message = "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    auto frame = seal_frame(sender, 7, rtsp_direction::client, message);
    ASSERT_EQ(frame.size(), encrypted_header_size + message.size());

    const auto header = read_encrypted_header(std::span<const std::uint8_t, encrypted_header_size> {frame.data(), encrypted_header_size});
    EXPECT_TRUE(header.encrypted);
    EXPECT_EQ(header.length, message.size());
    EXPECT_EQ(header.sequence, 7u);
    EXPECT_EQ(frame[0] & 0x80, 0x80);

    const std::string_view tagged {reinterpret_cast<const char *>(frame.data()) + encrypted_tag_offset, frame.size() - encrypted_tag_offset};
    std::vector<std::uint8_t> plaintext;
    ASSERT_EQ(open_frame(receiver, 7, rtsp_direction::client, tagged, plaintext), 0);
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), message);

    EXPECT_EQ(open_frame(receiver, 8, rtsp_direction::client, tagged, plaintext), -1);
    EXPECT_EQ(open_frame(receiver, 7, rtsp_direction::host, tagged, plaintext), -1);
    crypto::aes_gcm_context other_key {std::vector<std::uint8_t>(16, 0x43), false};
    EXPECT_EQ(open_frame(other_key, 7, rtsp_direction::client, tagged, plaintext), -1);
  }

  TEST(RtspFrame, TamperedTagOrCiphertextFails) {
    crypto::aes_gcm_context cipher {key, false};
    auto frame = seal_frame(cipher, 1, rtsp_direction::host, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    for (std::size_t at : {encrypted_tag_offset, encrypted_header_size}) {
      auto tampered = frame;
      tampered[at] ^= 1;
      std::vector<std::uint8_t> plaintext;
      const std::string_view tagged {reinterpret_cast<const char *>(tampered.data()) + encrypted_tag_offset,
                                     tampered.size() - encrypted_tag_offset};
      EXPECT_EQ(open_frame(cipher, 1, rtsp_direction::host, tagged, plaintext), -1) << at;
    }
    std::vector<std::uint8_t> plaintext;
    EXPECT_EQ(open_frame(cipher, 1, rtsp_direction::host, "short", plaintext), -1);
  }

  TEST(RtspFrame, HeaderChecksAgainstTheBuffer) {
    struct case_t {
      bool encrypted;
      std::uint32_t length;
      std::size_t used;
      frame_check_e check;
    } cases[] = {
      {true, 2023, 0, frame_check_e::ok},
      {true, 2024, 0, frame_check_e::too_large},
      {true, 1923, 100, frame_check_e::ok},
      {true, 1924, 100, frame_check_e::too_large},
      {true, 0x7FFFFFFF, 0, frame_check_e::too_large},
      {false, 10, 0, frame_check_e::unencrypted},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(check_encrypted_header({c.encrypted, c.length, 1}, c.used, 2048), c.check) << c.length << '@' << c.used;
    }
  }

  TEST(RtspFrame, PlainTextHasTheEncryptedBitClear) {
    const std::string plain = "OPTIONS rtsp://host RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const auto header = read_encrypted_header(std::span<const std::uint8_t, encrypted_header_size> {
      reinterpret_cast<const std::uint8_t *>(plain.data()), encrypted_header_size});
    EXPECT_FALSE(header.encrypted);
  }

}  // namespace
