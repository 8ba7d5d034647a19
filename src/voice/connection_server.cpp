/*
 * Decides which connection server the companion uses and writes its address as text.
 * choose_connection_server first asks use_local_server, which may sleep while a port mapping is
 * pending; failing that, it parses the configured public server and joins host and port again.
 * Brackets around an IPv6 address come off in parsing and go back on in the text.
 */
#include "voice/connection_server.h"

#include "voice/text_trim.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "services/upnp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>

namespace sonobus {

  namespace {

    constexpr const char *default_public_host = "aoo.sonobus.net";
    constexpr std::int32_t default_public_port = 10998;

    // Compared with the number from upnp::sonobus_mapping_status; any value other than these two
    // ends the polling and counts as not mapped.
    enum mapping_status { pending = 0, mapped = 1 };

    bool all_digits(std::string_view text) {
      return !text.empty() &&
             std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    }

    // A port too long for 32 bits counts as no port at all.
    std::int32_t port_or_default(std::string_view digits) {
      std::int32_t port = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // A number past 2147483647 makes from_chars report an error, so "99999999999" gives 10998.
      return ec == std::errc {} && end == digits.data() + digits.size() ? port : default_public_port;
    }

    bool mapping_succeeded() {
      int status = upnp::sonobus_mapping_status();
      // A status that is settled at the first look costs no wait, and one still pending after the
      // last poll counts as a failure.
      for (int poll = 0; poll < 15 && status == pending; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds {200});
        status = upnp::sonobus_mapping_status();
      }
      return status == mapped;
    }

    bool use_local_server() {
      std::string mode = trim_blanks(config::voice.sonobus_connection_mode);
      std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
      if (mode == "local") {
        return true;
      }
      // Any text besides "local" and "public", even an empty one, means automatic. With port
      // mapping switched off there is nothing to wait for, so automatic is public at once.
      if (mode == "public" || !config::voice.sonobus_portmap) {
        return false;
      }
      return mapping_succeeded();
    }

  }  // namespace

  ServerEndpoint parse_server_endpoint(std::string_view text) {
    const std::string trimmed = trim_blanks(text);
    if (trimmed.empty()) {
      return {default_public_host, default_public_port};
    }
    const std::string_view view {trimmed};
    // "[::1]:5000" gives host "::1" and port 5000, and "[::1]" alone gives port 10998. Without a
    // closing bracket the text goes on to the colon split below.
    if (view.front() == '[') {
      const auto close = view.find(']');
      if (close != std::string_view::npos) {
        ServerEndpoint endpoint {std::string {view.substr(1, close - 1)}, default_public_port};
        const auto rest = view.substr(close + 1);
        if (rest.size() > 1 && rest.front() == ':' && all_digits(rest.substr(1))) {
          endpoint.port = port_or_default(rest.substr(1));
        }
        return endpoint;
      }
    }
    // The last colon splits the text when nothing but digits follows: "example.org:5000" becomes
    // "example.org" and 5000.
    const auto colon = view.rfind(':');
    if (colon != std::string_view::npos && all_digits(view.substr(colon + 1))) {
      return {std::string {view.substr(0, colon)}, port_or_default(view.substr(colon + 1))};
    }
    return {trimmed, default_public_port};
  }

  connection_server choose_connection_server() {
    connection_server chosen;
    if (use_local_server()) {
      chosen.host = "127.0.0.1";
      chosen.port = config::voice.sonobus_server_port;
      chosen.connection_text = "127.0.0.1:" + std::to_string(chosen.port);
      chosen.start_local = true;
      BOOST_LOG(info_log) << "Sonobus: using local connection server on port " << chosen.port;
      return chosen;
    }
    const auto endpoint = parse_server_endpoint(config::voice.sonobus_public_server);
    chosen.host = endpoint.host;
    chosen.port = endpoint.port;
    // Brackets keep the port apart from the address: "::1" with 5000 becomes "[::1]:5000". front()
    // is reached only after a colon was found, so never on an empty host.
    const bool bare_v6 = endpoint.host.find(':') != std::string::npos && endpoint.host.front() != '[';
    chosen.connection_text =
      (bare_v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
    BOOST_LOG(info_log) << "Sonobus: using public connection server " << chosen.connection_text;
    return chosen;
  }

}  // namespace sonobus
