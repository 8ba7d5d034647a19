// "/clipboard": a sealed envelope for the running stream session's
// clipboard, checked only for size and magic, and the host's receipt back.
#include "common/json_text.h"
#include "common/text.h"
#include "main/routes.h"
#include "protocol/records.h"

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
      for (const auto &[key, member] : value->items()) {
        if (member.is_null()) {
          continue;
        }
        if (key_matches(key, "ok")) {
          if (!member.is_boolean()) {
            return std::nullopt;
          }
          reply.ok = member.get<bool>();
        }
        else if (key_matches(key, "code")) {
          if (!member.is_number_integer()) {
            return std::nullopt;
          }
          reply.code = member.get<long long>();
        }
        else if (key_matches(key, "receipt")) {
          if (!member.is_string()) {
            return std::nullopt;
          }
          reply.receipt = member.get<std::string>();
        }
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
      auto connection = g->connect(exchange->ctx);
      if (!connection) {
        reply_error(*exchange, 503, "Quillmere host is unavailable");
        return;
      }
      auto &bridge = **connection;
      bridge.set_deadline(tcp_connection::clock::now() + std::chrono::seconds(9));
      nlohmann::ordered_json record;
      record["data"] = hex_lower(body);
      record["op"] = "clipboard";
      record["ticket"] = ticket;
      if (writeRecordLimit(bridge, compact(record), clipboard_record_limit)) {
        reply_error(*exchange, 502, "Clipboard request failed");
        return;
      }
      auto answer = readRecord(bridge, clipboard_reply_limit);
      if (!answer) {
        reply_error(*exchange, 502, "Clipboard response failed");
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
    if (exchange->method != "POST" || !sameOrigin(*g, *exchange)) {
      reply_error(*exchange, 403, "Origin or method rejected");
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
