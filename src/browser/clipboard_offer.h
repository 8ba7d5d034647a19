#pragma once
// The clipboard a browser session offers in its "ready" record: a session of
// the host's clipboard service under a fresh secret and id, registered with
// the hosting service under the session's ticket so that "clipboard"
// requests find it.

#include "browser/control_state.h"

#include <nlohmann/json.hpp>

namespace browser {

  // Sets "clipboardProtocol" 1 with "clipboardSession" and "clipboardKey" in
  // `ready` when a session was opened; any failure leaves the offer at 0.
  void offer_clipboard(control_state &control, nlohmann::json &ready, clipboard_handle &session) noexcept;

  // Closes the offered session and forgets it.
  void close_clipboard_offer(control_state &control) noexcept;

}  // namespace browser
