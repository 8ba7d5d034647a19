#include "stream/rtsp_frame.h"

#include "foundation/wire_bytes.h"

#include <cstring>

namespace rtsp_stream {

  encrypted_header_t read_encrypted_header(std::span<const std::uint8_t, encrypted_header_size> header) {
    const std::uint32_t type_and_length = byte_order::load_be32(header.data());
    return {
      .encrypted = (type_and_length & encrypted_flag) != 0,
      .length = type_and_length & ~encrypted_flag,
      .sequence = byte_order::load_be32(header.data() + 4),
    };
  }

  frame_check_e check_encrypted_header(const encrypted_header_t &header, std::size_t used, std::size_t buffer_size) {
    if (!header.encrypted) {
      return frame_check_e::unencrypted;
    }
    if (used + encrypted_header_size + std::size_t {header.length} >= buffer_size) {
      return frame_check_e::too_large;
    }
    return frame_check_e::ok;
  }

  crypto::iv_t rtsp_iv(std::uint32_t sequence, rtsp_direction direction) {
    crypto::iv_t iv(12, 0);
    byte_order::store_le32(iv.data(), sequence);
    iv[10] = static_cast<std::uint8_t>(direction);
    iv[11] = 'R';
    return iv;
  }

  std::vector<std::uint8_t> seal_frame(crypto::aes_gcm_context &cipher, std::uint32_t sequence, rtsp_direction direction,
                                       std::string_view plaintext) {
    std::vector<std::uint8_t> frame(encrypted_header_size + plaintext.size());
    byte_order::store_be32(frame.data(), static_cast<std::uint32_t>(plaintext.size()) | encrypted_flag);
    byte_order::store_be32(frame.data() + 4, sequence);
    // The host never seals an empty message: a zero length is a failure too.
    if (cipher.encrypt_tagged(plaintext, frame.data() + encrypted_tag_offset, rtsp_iv(sequence, direction)) <= 0) {
      return {};
    }
    return frame;
  }

  int open_frame(crypto::aes_gcm_context &cipher, std::uint32_t sequence, rtsp_direction direction,
                 std::string_view tagged, std::vector<std::uint8_t> &plaintext) {
    if (tagged.size() < crypto::gcm_tag_size) {
      return -1;
    }
    return cipher.decrypt(tagged, plaintext, rtsp_iv(sequence, direction)) == 0 ? 0 : -1;
  }

}  // namespace rtsp_stream
