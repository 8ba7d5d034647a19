#include "browser/clipboard_relay.h"

#include "browser/bridge_tokens.h"

namespace browser {

  namespace {
    nlohmann::json clipboard_refusal(int code) {
      return {{"ok", false}, {"code", code}};
    }
  }  // namespace

  nlohmann::json relay_clipboard(control_state &state, const nlohmann::json &request) {
    const auto given = request.value("ticket", std::string {});
    {
      std::lock_guard lock {state.session_mutex};
      if (state.clipboard_ticket.empty() || !tokens_equal(given, state.clipboard_ticket)) {
        return clipboard_refusal(403);
      }
    }
    return clipboard_refusal(503);
  }

}  // namespace browser
