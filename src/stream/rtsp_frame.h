#pragma once
// The encrypted RTSP frame: a 24-byte big-endian header (encrypted bit and
// ciphertext length, sequence number, AES-GCM tag) and the ciphertext of one
// whole message. Client and host messages differ only in one IV byte.

#include "foundation/crypto_cipher.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rtsp_stream {

  inline constexpr std::size_t encrypted_header_size = 24;
  inline constexpr std::size_t encrypted_tag_offset = 8;
  inline constexpr std::uint32_t encrypted_flag = 0x80000000u;

  enum class rtsp_direction : char {
    client = 'C',
    host = 'H',
  };

  struct encrypted_header_t {
    bool encrypted;
    std::uint32_t length;  // of the ciphertext
    std::uint32_t sequence;
  };

  encrypted_header_t read_encrypted_header(std::span<const std::uint8_t, encrypted_header_size> header);

  enum class frame_check_e {
    ok,
    unencrypted,  // the host accepts no clear message on an encrypted connection
    too_large,    // header and ciphertext would not fit before the buffer's end
  };

  // `used` bytes of the buffer lie before the frame.
  frame_check_e check_encrypted_header(const encrypted_header_t &header, std::size_t used, std::size_t buffer_size);

  // Sequence number little-endian, six zero bytes, the direction letter, "R".
  crypto::iv_t rtsp_iv(std::uint32_t sequence, rtsp_direction direction);

  // Header and ciphertext of the plaintext; empty when the cipher fails.
  std::vector<std::uint8_t> seal_frame(crypto::aes_gcm_context &cipher, std::uint32_t sequence, rtsp_direction direction,
                                       std::string_view plaintext);

  // `tagged` is the tag followed by the ciphertext (the frame from offset 8).
  // 0 with the plaintext, -1 when the tag does not verify.
  int open_frame(crypto::aes_gcm_context &cipher, std::uint32_t sequence, rtsp_direction direction,
                 std::string_view tagged, std::vector<std::uint8_t> &plaintext);

}  // namespace rtsp_stream
