#pragma once
// WebTransport over HTTP/3 as Chromium speaks it (draft 02): the settings
// that announce it, the signal and session id in front of each stream, the
// session id in front of each datagram, the capsules on the CONNECT stream
// and the stream error codes carried in HTTP/3's code space.

#include "http3/framing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::wt {

  constexpr std::uint64_t setting_enable_webtransport = 0x2b603742;
  constexpr std::uint64_t setting_h3_datagram = 0x33;
  constexpr std::uint64_t setting_h3_datagram_draft = 0xffd277;

  constexpr std::uint64_t bidi_stream_signal = 0x41;
  constexpr std::uint64_t uni_stream_type = 0x54;
  constexpr std::uint64_t capsule_close_session = 0x2843;

  // Refusal of a stream that names no session of ours.
  constexpr std::uint64_t buffered_stream_rejected = 0x3994bd84;
  // Our WebTransport stream error code for a browser stream beyond the ones
  // a session takes.
  constexpr std::uint32_t surplus_stream = 1;

  // Largest capsule or unknown frame a peer may put on the CONNECT stream.
  constexpr std::uint64_t capsule_limit = 16384;

  // Our SETTINGS beside HTTP/3's own: extended CONNECT, WebTransport and datagrams.
  h3::settings_list server_settings();

  // A WebTransport stream error code as the HTTP/3 code that carries it.
  std::uint64_t stream_error_code(std::uint32_t code);

  // What goes in front of a stream we open: the signal and the session id.
  std::string bidi_stream_prefix(std::int64_t session_id);

  // The session id (a CONNECT stream id) in front of a datagram: the quarter
  // stream id as a variable-length integer.
  std::string datagram_prefix(std::int64_t session_id);
  struct datagram_parts {
    std::int64_t session_id = 0;
    std::string_view payload;
  };
  std::optional<datagram_parts> split_datagram(std::string_view datagram);

  // CLOSE_WEBTRANSPORT_SESSION with its 32-bit code and message, inside a DATA frame.
  std::string close_session_frame(std::uint32_t code, std::string_view message);

  // Capsules arriving on the CONNECT stream's DATA, in pieces of any size.
  class capsule_reader {
  public:
    struct capsule {
      std::uint64_t type = 0;
      std::string payload;
    };
    // Every capsule completed by the bytes; empty with failed() set when one
    // claims more than the limit.
    std::vector<capsule> feed(std::string_view bytes);
    bool failed() const { return failed_; }

  private:
    std::string pending_;
    bool failed_ = false;
  };

}  // namespace quillmere::wt
