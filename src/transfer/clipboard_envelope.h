#pragma once
// Clipboard envelopes: a client seals the text it wants pasted for its
// clipboard session ("QCB1"), the host answers with a sealed receipt
// ("QCA1"). Layout, offsets in bytes:
//   0  magic (4)   4  session id (16, in clear)   20  nonce (12)
//   32 tag (16)    48 ciphertext (as long as the plaintext)
// AES-256-GCM with the nonce as IV and bytes 0..19 as additional data.
// Request plaintext: 8-byte big-endian sequence, then UTF-8 text. Receipt
// plaintext: the sequence echoed, a status byte and a gesture byte.

#include "transfer/clipboard_session.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clipboard {

  inline constexpr std::size_t magic_size = 4;
  inline constexpr std::size_t nonce_size = 12;
  inline constexpr std::size_t tag_size = 16;
  inline constexpr std::size_t id_offset = magic_size;
  inline constexpr std::size_t nonce_offset = id_offset + session_id_size;  // 20, also the end of the additional data
  inline constexpr std::size_t tag_offset = nonce_offset + nonce_size;      // 32
  inline constexpr std::size_t header_size = tag_offset + tag_size;         // 48

  inline constexpr std::size_t sequence_size = 8;
  inline constexpr std::size_t max_text_size = 1'048'576;
  inline constexpr std::size_t max_plaintext_size = sequence_size + max_text_size;  // 1,048,584
  inline constexpr std::size_t min_request_size = header_size + sequence_size;      // 56
  inline constexpr std::size_t max_envelope_size = header_size + max_plaintext_size;  // 1,048,632
  inline constexpr std::size_t receipt_plaintext_size = sequence_size + 2;
  inline constexpr std::size_t receipt_size = header_size + receipt_plaintext_size;  // 58

  inline constexpr std::string_view request_magic = "QCB1";
  inline constexpr std::string_view receipt_magic = "QCA1";

  enum class envelope_kind {
    request,
    receipt,
  };

  enum class receipt_status : std::uint8_t {
    ready = 0,        // the text is on the clipboard: the client sends the gesture
    unavailable = 1,  // the helper failed, timed out, or the paste was cancelled
    unsupported = 2,  // no helper, or it cannot serve this desktop
    busy = 3,         // too many earlier helpers still retiring
    stale = 4,        // sequence 0, or not above the last one accepted
    invalid = 5,      // text too long, not UTF-8, or holding a NUL
  };

  // The keystroke the client sends after a ready receipt.
  enum class paste_gesture : std::uint8_t {
    ctrl_v = 1,
    ctrl_shift_v = 2,
    shift_insert = 3,
  };

  // The size bounds every request passes before anything else: 56 to 1,048,632 bytes.
  constexpr bool request_size_acceptable(std::size_t length) {
    return length - min_request_size <= max_text_size;  // wraps for shorter ones
  }

  // Throws std::runtime_error "Clipboard payload too large", "Clipboard nonce
  // creation failed" or "Clipboard encryption failed".
  std::string seal_receipt(const session &owner, envelope_kind kind, std::string_view plaintext);

  // The request's plaintext, or nothing for any envelope that does not open
  // for this session. Never throws for bad input.
  std::optional<wiped_bytes> open_request(const session &owner, std::string_view envelope);

  // UTF-8 of at most 1 MiB, without NUL, over-long forms, surrogates or code
  // points above U+10FFFF. The empty text is valid.
  bool valid_text(std::string_view text);

  std::string make_receipt_plaintext(std::uint64_t sequence, receipt_status status, paste_gesture gesture);

  // The first 8 plaintext bytes, big-endian; callers check the length.
  std::uint64_t read_sequence(std::string_view plaintext);

  // The replay guard, then the text rule, over an opened request of at least
  // 8 bytes: stale or invalid, or nothing when the text may be offered. A
  // sequence above the last one is used up here, whatever the text. Only the
  // service's one worker calls it, so the read and the store need no lock.
  std::optional<receipt_status> refusal_of(session &owner, std::string_view plaintext);

}  // namespace clipboard
