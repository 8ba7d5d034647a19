#pragma once
// What the bridge's control operations keep between connections: the
// signed-in browser accounts, the sign-in spacing (for everyone and per
// account), the one pending stream start with its ticket, and the attached
// session's clipboard. Everything but the clipboard fields is used only on the accept
// thread; the clipboard fields are guarded by `session_mutex`.

#include "browser/stream_settings.h"
#include "transfer/clipboard_session.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace browser {

  using steady_time = std::chrono::steady_clock::time_point;
  using clipboard_handle = std::shared_ptr<clipboard::session>;

  // One signed-in account. The password hash read at sign-in is kept so a
  // changed password or a deleted account ends the sign-in.
  struct login {
    std::string account;
    std::string password_hash;
    steady_time expiry;
  };

  struct pending_start_t {
    wire::settings settings;  // as negotiated by "start"
    login signin;
  };

  inline constexpr std::size_t login_table_limit = 64;
  // Sign-ins one account keeps at once: its next one replaces its oldest.
  inline constexpr std::size_t logins_per_account = 4;

  struct control_state {
    std::string instance_id;
    std::string status_credential;

    std::unordered_map<std::string, login> logins;  // by sign-in token
    // When the last two admitted sign-ins began: password checks begin at
    // most twice a second, whoever asks.
    std::array<steady_time, 2> recent_logins {};
    // When each account name may try to sign in again.
    std::unordered_map<std::string, steady_time> next_account_login_at;

    std::optional<pending_start_t> pending_start;
    std::string ticket;  // empty whenever no start is pending
    steady_time ticket_deadline;

    // Set by the accept loop while a browser session thread exists.
    bool session_attached = false;

    std::mutex session_mutex;
    clipboard_handle clipboard_session;
    std::string clipboard_ticket;
  };

  // The pending start and its ticket are gone; the reservation is untouched.
  inline void drop_pending_start(control_state &state) {
    state.pending_start.reset();
    state.ticket.clear();
  }

}  // namespace browser
