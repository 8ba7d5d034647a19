/*
 * Builds and parses the byte layouts that WebTransport adds to HTTP/3. The prefix, datagram and
 * close functions keep no state, while capsule_reader carries unfinished bytes from one feed to
 * the next and stays failed once a capsule claims too much.
 */
#include "webtransport/wt_framing.h"

namespace quillmere::wt {

  h3::settings_list server_settings() {
    return {
      {h3::setting_enable_connect_protocol, 1},
      {setting_h3_datagram, 1},
      {setting_h3_datagram_draft, 1},
      {setting_enable_webtransport, 1},
    };
  }

  std::uint64_t stream_error_code(std::uint32_t code) {
    constexpr std::uint64_t first = 0x52e4a40fa8db;
    // One value is skipped after every 30 codes, stepping over HTTP/3's reserved code points: 29
    // maps to first + 29, but 30 to first + 31.
    return first + code + code / 0x1e;
  }

  std::string bidi_stream_prefix(std::int64_t session_id) {
    std::string prefix;
    h3::write_varint(prefix, bidi_stream_signal);
    h3::write_varint(prefix, static_cast<std::uint64_t>(session_id));
    return prefix;
  }

  std::string datagram_prefix(std::int64_t session_id) {
    std::string prefix;
    h3::write_varint(prefix, static_cast<std::uint64_t>(session_id) / 4);
    return prefix;
  }

  std::optional<datagram_parts> split_datagram(std::string_view datagram) {
    auto quarter = h3::read_varint(datagram);
    // The bound keeps the multiplication by four inside int64. A quarter id of 2 names session 8;
    // the payload remains a view into the caller's datagram.
    if (!quarter || quarter->first > (1ull << 60)) {
      return std::nullopt;
    }
    return datagram_parts {static_cast<std::int64_t>(quarter->first * 4), datagram.substr(quarter->second)};
  }

  std::string close_session_frame(std::uint32_t code, std::string_view message) {
    std::string payload(4, '\0');
    payload[0] = static_cast<char>(code >> 24);
    payload[1] = static_cast<char>(code >> 16);
    payload[2] = static_cast<char>(code >> 8);
    payload[3] = static_cast<char>(code);
    // The message is cut at 1024 bytes; with "bye" the capsule length is 4 + 3 = 7.
    payload.append(message.substr(0, 1024));
    std::string capsule;
    h3::write_varint(capsule, capsule_close_session);
    h3::write_varint(capsule, payload.size());
    capsule += payload;
    return h3::frame(h3::frame_data, capsule);
  }

  std::vector<capsule_reader::capsule> capsule_reader::feed(std::string_view bytes) {
    std::vector<capsule> done;
    if (failed_) {
      return done;
    }
    pending_.append(bytes);
    std::size_t at = 0;
    while (true) {
      std::string_view rest = std::string_view(pending_).substr(at);
      auto type = h3::read_varint(rest);
      if (!type) {
        break;
      }
      auto length = h3::read_varint(rest.substr(type->second));
      if (!length) {
        break;
      }
      // Checked before waiting for the payload, so an oversized claim is never buffered. Capsules
      // completed earlier in this call are discarded too.
      if (length->first > capsule_limit) {
        failed_ = true;
        pending_.clear();
        return {};
      }
      auto header = type->second + length->second;
      if (rest.size() < header + length->first) {
        break;
      }
      done.push_back(capsule {type->first, std::string(rest.substr(header, static_cast<std::size_t>(length->first)))});
      at += header + static_cast<std::size_t>(length->first);
    }
    pending_.erase(0, at);
    return done;
  }

}  // namespace quillmere::wt
