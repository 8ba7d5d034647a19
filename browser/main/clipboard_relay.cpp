// "/clipboard": a sealed envelope for the running stream session's
// clipboard, checked only for size and magic, and the host's receipt back.
#include "common/json_members.h"
#include "common/json_text.h"
#include "common/text.h"
#include "main/host_relay.h"
#include "main/routes.h"

namespace quillmere {

  namespace {
    constexpr std::size_t envelope_minimum = 56;
    constexpr std::size_t envelope_maximum = 1048632;
    constexpr std::size_t clipboard_record_limit = 2100000;
    constexpr std::size_t clipboard_reply_limit = 8192;

    struct clipboard_reply {
      bool ok = false;
      long long code = 0;
      std::string receipt;
    };

    // Members may be missing; those present must have their types.
    std::optional<clipboard_reply> decode_reply(std::string_view text) {
      auto value = parse_json(text);
      if (!value || !(value->is_object() || value->is_null())) {
        return std::nullopt;
      }
      clipboard_reply reply;
      if (value->is_null()) {
        return reply;
      }
      if (json_members({}, json_members::unknown_members::ignored)
            .flag("ok", reply.ok)
            .integer("code", reply.code)
            .text("receipt", reply.receipt)
            .read(*value)) {
        return std::nullopt;
      }
      return reply;
    }

    bool is_envelope(std::string_view bytes, std::string_view magic) {
      return bytes.size() >= envelope_minimum && bytes.size() <= envelope_maximum && starts_with(bytes, magic);
    }

    void relay_clipboard(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, const std::string &ticket, const std::string &body) {
      if (!is_envelope(body, "QCB1")) {
        reply_error(*exchange, 400, "Invalid clipboard envelope");
        return;
      }
      nlohmann::ordered_json record;
      record["data"] = hex_lower(body);
      record["op"] = "clipboard";
      record["ticket"] = ticket;
      host_call call;
      call.ctx = exchange->ctx;
      call.deadline = std::chrono::seconds(9);
      call.record_limit = clipboard_record_limit;
      call.reply_limit = clipboard_reply_limit;
      call.unavailable = "Quillmere host is unavailable";
      call.not_sent = "Clipboard request failed";
      call.not_answered = "Clipboard response failed";
      auto answer = call_host(*g, *exchange, call, compact(record));
      if (!answer) {
        return;
      }
      auto reply = decode_reply(*answer);
      if (!reply) {
        reply_error(*exchange, 502, "Invalid clipboard response");
        return;
      }
      if (!reply->ok) {
        // The host's status is passed on; one that is no HTTP status cannot be.
        auto status = reply->code == 0 ? 400 : (reply->code >= 100 && reply->code <= 599 ? static_cast<int>(reply->code) : 502);
        reply_error(*exchange, status, "Clipboard session rejected");
        return;
      }
      auto receipt = hex_decode(reply->receipt);
      if (!receipt || !is_envelope(*receipt, "QCA1")) {
        reply_error(*exchange, 502, "Invalid clipboard receipt");
        return;
      }
      exchange->reply(200, {{"Content-Type", "application/octet-stream"}}, std::move(*receipt));
    }
  }  // namespace

  void clipboard(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange) {
    if (!admit_same_origin_post(*g, *exchange)) {
      return;
    }
    if (exchange->header("Content-Type") != "application/octet-stream") {
      reply_error(*exchange, 415, "Clipboard envelope required");
      return;
    }
    auto tickets = query_values(parse_query(exchange->query), "ticket");
    auto ticket = tickets.empty() ? std::string() : tickets.front();
    auto active = g->activeTicket.load();
    if (!is_lower_hex(ticket, 64) || !active || *active != ticket) {
      reply_error(*exchange, 403, "Clipboard session is unavailable");
      return;
    }
    admit_whole_request(g, exchange, envelope_maximum + 1, g->requests, "Clipboard text is too large", "Busy",
                        [g, exchange, ticket](const std::string &body) { relay_clipboard(g, exchange, ticket, body); });
  }

}  // namespace quillmere
