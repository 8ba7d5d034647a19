// "/api": sign-in, start, sign-out and cancel, passed to the host unchanged.
#include "common/json_text.h"
#include "main/host_relay.h"
#include "main/routes.h"
#include "main/signin_outcomes.h"

namespace quillmere {

  namespace {
    constexpr std::size_t api_body_limit = 8192;
    constexpr std::size_t api_reply_limit = 65536;

    bool is_browser_operation(const nlohmann::json &request) {
      if (request.is_null()) {
        return false;
      }
      auto op = request.find("op");
      if (op == request.end() || !op->is_string()) {
        return false;
      }
      const auto &name = op->get_ref<const std::string &>();
      return name == "login" || name == "start" || name == "logout" || name == "cancel";
    }

    // A "cancel" for the running session's ticket must not tell the browser
    // the ticket was released: the host only dropped a reservation.
    std::string rewrite_cancel_reply(const gateway &g, const nlohmann::json &request, std::string reply) {
      auto ticket = request.find("ticket");
      if (ticket == request.end() || !ticket->is_string()) {
        return reply;
      }
      auto active = g.activeTicket.load();
      if (!active || *active != ticket->get_ref<const std::string &>()) {
        return reply;
      }
      auto decoded = parse_json(reply);
      if (!decoded || !decoded->is_object()) {
        return reply;
      }
      auto ok = decoded->find("ok");
      auto released = decoded->find("released");
      if (ok == decoded->end() || released == decoded->end() || *ok != true || *released != true) {
        return reply;
      }
      (*decoded)["released"] = false;
      return compact(*decoded);
    }

    void relay_api(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, const std::string &body) {
      auto request = parse_json(body);
      if (!request || !(request->is_object() || request->is_null())) {
        reply_error(*exchange, 400, "Invalid request");
        return;
      }
      if (!is_browser_operation(*request)) {
        reply_error(*exchange, 400, "Invalid operation");
        return;
      }
      if (sign_in_locked_out(*g, exchange->peer_address, *request)) {
        reply_error(*exchange, 429, "Too many failed sign-ins; try again in a minute");
        return;
      }
      host_call call;
      call.ctx = exchange->ctx;
      call.record_limit = api_body_limit;
      call.reply_limit = api_reply_limit;
      call.unavailable = "Quillmere host is unavailable";
      call.not_sent = "Host request failed";
      call.not_answered = "Host response failed";
      auto reply = call_host(*g, *exchange, call, body);
      if (!reply) {
        return;
      }
      learn_from_reply(*g, exchange->peer_address, *request, *reply);
      auto payload = (*request)["op"] == "cancel" ? rewrite_cancel_reply(*g, *request, std::move(*reply)) : std::move(*reply);
      exchange->reply(200, {{"Content-Type", "application/json"}}, std::move(payload));
    }
  }  // namespace

  void api(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange) {
    if (!admit_same_origin_post(*g, *exchange)) {
      return;
    }
    auto type = exchange->header("Content-Type");
    if (type.substr(0, type.find(';')) != "application/json") {
      reply_error(*exchange, 415, "JSON required");
      return;
    }
    admit_whole_request(g, exchange, api_body_limit, g->requests, "Request too large", "Busy",
                        [g, exchange](const std::string &body) { relay_api(g, exchange, body); });
  }

}  // namespace quillmere
