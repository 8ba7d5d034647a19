// Arbitrary bytes from the gateway's side of a bridge connection: the record
// reader takes them apart, and every record it returns goes through the
// consumers of gateway records (control dispatch, stream settings, the
// transfer request, browser input). Refusals are exceptions; anything else
// (a crash, a sanitizer report, a hang) is a fault.

#include "browser/bridge_records.h"
#include "browser/control_operations.h"
#include "browser/control_state.h"
#include "browser/input_messages.h"
#include "browser/stream_settings.h"
#include "browser/transfer_relay.h"
#include "foundation/config.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

  struct harness {
    harness() {
      // Sign-in finds no database, so no file is ever written.
      config::auth.auth_db_path = "/nonexistent-bridge-fuzz-dir/users.db";
      state.instance_id = std::string(64, 'a');
      state.status_credential = std::string(64, 'b');
    }

    browser::control_state state;
    browser::input_state input;
  };

  template <class Consumer>
  void refused_or_done(Consumer &&consume) {
    try {
      consume();
    }
    catch (const std::exception &) {
    }
  }

  void consume(harness &h, const nlohmann::json &record) {
    if (!record.is_object()) {
      return;
    }
    const auto op = record.value("op", std::string {});
    // The clipboard operation waits for the clipboard service of a session.
    if (op != "clipboard") {
      refused_or_done([&] { browser::command(h.state, record); });
    }
    refused_or_done([&] { browser::parse_stream_settings(record); });
    refused_or_done([&] { browser::parse_transfer_request(record); });
    refused_or_done([&] { browser::parse_buttons(h.input, record); });
    refused_or_done([&] { browser::parse_motion(h.input, record); });
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static harness h;
  if (size > 60'000) {
    return 0;  // what fits one socket buffer
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) {
    return 0;
  }
  int buffer = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  std::size_t sent = 0;
  while (sent < size) {
    const auto count = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(count);
  }
  ::close(pair[1]);  // the reader then ends on "Browser bridge disconnected"

  std::vector<std::uint8_t> pending;
  try {
    for (int records = 0; records < 10'000; ++records) {
      if (auto record = browser::read_record(pair[0], pending)) {
        consume(h, *record);
      }
    }
  }
  catch (const std::exception &) {
  }
  ::close(pair[0]);
  if (h.state.logins.size() > 32 || h.state.next_account_login_at.size() > 1024) {
    h.state.logins.clear();
    h.state.next_account_login_at.clear();
  }
  return 0;
}
