/*
 * Opens a clipboard session with a random secret and id, registers it in the control state beside
 * the current ticket, and then writes its members into the ready record. close_clipboard_offer
 * undoes the registration. Both take session_mutex, as the relay's lookup does, so session and
 * ticket change together.
 */
#include "browser/clipboard_offer.h"

#include "foundation/config.h"
#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"
#include "transfer/clipboard_backend.h"
#include "transfer/clipboard_service.h"

namespace browser {

  void offer_clipboard(control_state &control, nlohmann::json &ready, clipboard_handle &session) noexcept {
    try {
      if (!config::input.keyboard || !clipboard::backend_supported()) {
        return;
      }
      const auto secret = crypto::random_bytes(clipboard::session_secret_size);
      const auto id = crypto::random_bytes(clipboard::session_id_size);
      const auto service = clipboard::current_service();
      if (!service) {
        return;
      }
      auto opened = service->open_session(secret, id);
      if (!opened || !opened->activate()) {
        return;
      }
      {
        // The ticket is only written while no session runs, so this read is safe.
        std::lock_guard lock {control.session_mutex};
        control.clipboard_session = opened;
        control.clipboard_ticket = control.ticket;
      }
      // The control state already holds a copy of the handle, so the caller and the relay work on
      // one session.
      session = std::move(opened);
      ready["clipboardProtocol"] = 1;
      ready["clipboardSession"] = util::bytes_to_lower_hex(id);
      ready["clipboardKey"] = util::bytes_to_lower_hex(secret);
    }
    catch (const std::exception &) {
      // No clipboard is offered; the stream goes on without it.
    }
  }

  void close_clipboard_offer(control_state &control) noexcept {
    std::lock_guard lock {control.session_mutex};
    // Without a registered session nothing is closed, so a second call is harmless.
    if (control.clipboard_session) {
      control.clipboard_session->close();
    }
    control.clipboard_session.reset();
    control.clipboard_ticket.clear();
  }

}  // namespace browser
