#pragma once
// The control stream's messages as bytes: the framing in each direction, the
// AES-GCM wrapper (type 0x0001) of an encrypted control stream with its IVs,
// and the host-to-client messages (termination, gamepad feedback, HDR mode).
// All integers are little-endian.

#include "foundation/crypto_cipher.h"
#include "platform/gamepad_feedback.h"
#include "video/stream_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stream::control {

  enum message_type : std::uint16_t {
    IDX_ENCRYPTED = 0x0001,
    IDX_TERMINATION = 0x0109,
    IDX_RUMBLE_DATA = 0x010B,
    IDX_HDR_MODE = 0x010E,
    IDX_PERIODIC_PING = 0x0200,
    IDX_LOSS_STATS = 0x0201,
    IDX_INPUT_DATA = 0x0206,
    IDX_INVALIDATE_REF_FRAMES = 0x0301,
    IDX_REQUEST_IDR_FRAME = 0x0302,
    IDX_START_A = 0x0305,
    IDX_START_B = 0x0307,
    IDX_RUMBLE_TRIGGERS = 0x5500,
    IDX_SET_MOTION_EVENT = 0x5501,
    IDX_SET_RGB_LED = 0x5502,
    IDX_SET_ADAPTIVE_TRIGGERS = 0x5503,
  };

  // The control protocol type that marks an encrypted control stream.
  inline constexpr std::int32_t encrypted_protocol_type = 13;
  // Type, length, sequence number and tag in front of the wrapper's ciphertext.
  inline constexpr std::size_t wrapper_overhead = 24;
  inline constexpr std::uint32_t termination_reason = 0x80030023;

  enum class direction : char {
    host_to_client = 'H',
    client_to_host = 'C',
  };

  // The wrapper IV for sequence number `sequence`: 12 bytes (the sequence,
  // zeros, the direction letter, 'C') in the short form, otherwise 16 bytes
  // beginning with the sequence's low byte.
  void fill_wrapper_iv(crypto::iv_t &iv, std::uint32_t sequence, bool short_form, direction from);

  // A message in the sent form: type, payload length, payload.
  std::vector<std::uint8_t> message(std::uint16_t type, std::span<const std::uint8_t> payload);

  // What encrypts a session's host-to-client messages.
  struct sender_state {
    crypto::aes_gcm_context *cipher = nullptr;
    crypto::iv_t *iv = nullptr;
    std::uint32_t *sequence = nullptr;
    bool encrypted = false;  // control protocol type 13
    bool short_iv = false;   // encryption flag 0x01
  };

  // The bytes to send: the message itself on a plain stream, the wrapper on
  // an encrypted one (built in `out`), empty when encryption failed.
  std::span<const std::uint8_t> encode(const sender_state &state, std::span<const std::uint8_t> message,
                                       std::vector<std::uint8_t> &out);

  enum class open_status {
    opened,
    runt,  // shorter than a wrapper, or its length field runs past the packet
    bad_tag,
  };

  // Opens a client's wrapper, given as the bytes after its type; the
  // plaintext is one message in the sent form.
  open_status open_wrapper(crypto::aes_gcm_context &cipher, crypto::iv_t &iv, bool short_iv,
                           std::span<const std::uint8_t> wrapper, std::vector<std::uint8_t> &plaintext);

  std::vector<std::uint8_t> termination_message();

  // Nothing for a kind this stream has no message for.
  std::optional<std::vector<std::uint8_t>> feedback_message(const platf::gamepad_feedback_msg_t &feedback);

  std::vector<std::uint8_t> hdr_mode_message(const video::hdr_info_raw_t &info);

  // Received bytes as two uppercase hexadecimal digits each, last byte first.
  std::string reversed_hex(std::span<const std::uint8_t> bytes);

}  // namespace stream::control
