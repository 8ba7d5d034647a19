#include "browser/clipboard_offer.h"

namespace browser {

  void offer_clipboard(control_state &control, nlohmann::json &ready, clipboard_handle &session) noexcept {
    (void) control;
    (void) ready;
    (void) session;
  }

  void close_clipboard_offer(control_state &control) noexcept {
    std::lock_guard lock {control.session_mutex};
    control.clipboard_ticket.clear();
  }

}  // namespace browser
