#include "pairing/protocol_request_log.h"

#include "foundation/logging.h"

#include <algorithm>
#include <array>

namespace pairhttp {

  namespace {
    constexpr std::array<std::string_view, 2> secret_headers {"Authorization", "Cookie"};
    constexpr std::array<std::string_view, 3> secret_query_arguments {"rikey", "phrase", "clientpairingsecret"};

    template <std::size_t N>
    bool named_in(const std::array<std::string_view, N> &names, std::string_view name) {
      return std::any_of(names.begin(), names.end(), [&](std::string_view secret) { return httpkit::equal_ignore_case(secret, name); });
    }

    void log_pairs(const httpkit::header_map &pairs, bool (*is_secret)(std::string_view)) {
      for (const auto &[name, value] : pairs) {
        BOOST_LOG(debug_log) << logging::clip_peer_text(name) << " -- " << (is_secret(name) ? std::string("[redacted]") : logging::clip_peer_text(value));
      }
    }
  }  // namespace

  bool is_secret_header(std::string_view name) {
    return named_in(secret_headers, name);
  }

  bool is_secret_query_argument(std::string_view name) {
    return named_in(secret_query_arguments, name);
  }

  void log_protocol_request(protocol_tunnel tunnel, std::string_view method, std::string_view path,
                            const httpkit::header_map &headers, const httpkit::header_map &query) {
    BOOST_LOG(debug_log) << "TUNNEL :: " << (tunnel == protocol_tunnel::https ? "HTTPS" : "NONE");
    BOOST_LOG(debug_log) << "METHOD :: " << logging::clip_peer_text(method);
    BOOST_LOG(debug_log) << "DESTINATION :: " << logging::clip_peer_text(path);
    log_pairs(headers, is_secret_header);
    BOOST_LOG(debug_log) << " [--] ";
    log_pairs(query, is_secret_query_argument);
    BOOST_LOG(debug_log) << " [--] ";
  }

}  // namespace pairhttp
