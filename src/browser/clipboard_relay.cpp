/*
 * Checks the ticket and the session state, decodes the hex envelope, submits it to the clipboard
 * service and waits on a future that the service's callback fulfils. A refusal carries a code
 * without error text, and a 200 answer returns its body as an uppercase hex receipt. session_mutex
 * is held only for the lookup, so the wait does not block other users of the state.
 */
#include "browser/clipboard_relay.h"

#include "browser/bridge_tokens.h"
#include "foundation/hex_text.h"
#include "transfer/clipboard_service.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace browser {

  namespace {
    using namespace std::chrono_literals;

    constexpr auto clipboard_answer_wait = 8s;

    nlohmann::json clipboard_refusal(int code) {
      return {{"ok", false}, {"code", code}};
    }

    bool is_request_envelope(const std::string &envelope) {
      return envelope.size() >= clipboard_envelope_min && envelope.size() <= clipboard_envelope_max && envelope.starts_with("QCB1");
    }
  }  // namespace

  nlohmann::json relay_clipboard(control_state &state, const nlohmann::json &request) {
    const auto given = request.value("ticket", std::string {});
    clipboard_handle session;
    {
      std::lock_guard lock {state.session_mutex};
      // The empty test comes first, so that while no offer is registered a request without a
      // ticket cannot match the cleared one.
      if (state.clipboard_ticket.empty() || !tokens_equal(given, state.clipboard_ticket)) {
        return clipboard_refusal(403);
      }
      session = state.clipboard_session;
    }
    // The handle keeps the session alive even if the stream ends meanwhile;
    // its state then says closed.
    if (!session || session->current_state() != clipboard::session_state::active) {
      return clipboard_refusal(403);
    }
    const auto &data = request.at("data");
    if (!data.is_string()) {
      throw std::invalid_argument("Invalid clipboard data");
    }
    auto envelope = util::hex_to_bytes(data.get_ref<const std::string &>());
    if (!is_request_envelope(envelope)) {
      return clipboard_refusal(400);
    }
    const auto service = clipboard::current_service();
    if (!service) {
      return clipboard_refusal(503);
    }

    // The callback holds the only promise: one the service drops unanswered
    // breaks it, which counts as no answer.
    auto promise = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto answer = promise->get_future();
    service->submit(std::move(envelope), [promise](int status, std::string body) {
      try {
        // A second call by the service would throw here because the promise is already set; the
        // first answer stands.
        promise->set_value({status, std::move(body)});
      }
      catch (const std::future_error &) {
      }
    });
    // Without this, the local reference would keep a dropped promise alive and the wait would run
    // its full 8 s.
    promise.reset();
    if (answer.wait_for(clipboard_answer_wait) != std::future_status::ready) {
      return clipboard_refusal(503);
    }
    std::pair<int, std::string> reply;
    try {
      reply = answer.get();
    }
    catch (const std::future_error &) {
      return clipboard_refusal(503);
    }
    if (reply.first != 200) {
      return clipboard_refusal(reply.first);
    }
    return {{"ok", true}, {"receipt", util::bytes_to_upper_hex(reply.second)}};
  }

}  // namespace browser
