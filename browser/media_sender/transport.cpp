// "/wt": admission before the upgrade, the attach on a fresh bridge
// connection, the WebTransport upgrade and its two streams, then the
// session's tasks until one of them ends, and the clean-up in its order.
#include "common/json_text.h"
#include "common/text.h"
#include "main/request_tasks.h"
#include "main/routes.h"
#include "media_sender/stream_session.h"
#include "protocol/records.h"
#include "quic/quic_connection.h"
#include "webtransport/wt_server.h"

namespace quillmere {

  namespace {
    using namespace std::chrono_literals;
    constexpr std::size_t attach_limit = 8192;

    // Every way out frees the ticket and the slot.
    struct admission {
      gateway &g;
      ~admission() {
        g.activeTicket.store(nullptr);
        g.sessions.give_back();
      }
    };

    bool attach_accepted(std::string_view reply) {
      auto value = parse_json(reply);
      if (!value || !value->is_object()) {
        return false;
      }
      bool ok = false;
      for (const auto &[key, member] : value->items()) {
        if (key_matches(key, "ok")) {
          if (!member.is_boolean() && !member.is_null()) {
            return false;
          }
          ok = member.is_boolean() && member.get<bool>();
        }
      }
      return ok;
    }

    void run_session(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, const std::string &ticket) {
      admission held {*g};
      auto connected = g->connect(exchange->ctx);
      if (!connected) {
        reply_error(*exchange, 503, "Host unavailable");
        return;
      }
      std::unique_ptr<tcp_connection> channel = std::move(*connected);
      nlohmann::ordered_json attach;
      attach["op"] = "attach";
      attach["ticket"] = ticket;
      if (writeRecordLimit(*channel, compact(attach), attach_limit)) {
        reply_error(*exchange, 502, "Host unavailable");
        return;
      }
      auto reply = readRecord(*channel, attach_limit);
      if (!reply || !attach_accepted(*reply)) {
        reply_error(*exchange, 401, "Ticket expired or consumed");
        return;
      }

      auto wt = g->wt ? g->wt->upgrade(exchange) : outcome<std::shared_ptr<wt_session>>(error("webtransport: no server"));
      if (!wt) {
        return;
      }
      auto &session = **wt;
      channel->set_deadline(std::nullopt);

      auto ctx = context::with_cancel(session.ctx());
      auto *bridge = channel.get();
      auto quic = exchange->quic_connection;
      auto end_action = ctx->on_done([bridge, quic] {
        bridge->close();
        if (quic) {
          quic->close(0, "Browser session ended");
        }
      });
      auto give_up = [&] {
        ctx->withdraw(end_action);
        session.close(0, "Session ended");
        channel->close();
      };
      auto control = session.accept_stream(5s);
      if (!control) {
        give_up();
        return;
      }
      auto recovery = session.open_stream(5s);
      if (!recovery) {
        give_up();
        return;
      }

      auto state = std::make_unique<stream_session>(*channel, *wt, *control, *recovery, ctx);
      for (auto task : {readBrowserControl, readBrowserDatagrams, readHostMedia, pumpAudio, superviseSession}) {
        state->start(task);
      }
      sendVideo(*state);

      ctx->cancel();
      channel->close();
      (*control)->cancel(0);
      session.close(0, "Session ended");
      state->join();
      (*recovery)->cancel(0);
    }
  }  // namespace

  void transport(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange) {
    if (!sameOrigin(*g, *exchange)) {
      reply_error(*exchange, 403, "Origin rejected");
      return;
    }
    auto tickets = query_values(parse_query(exchange->query), "ticket");
    std::string ticket = tickets.empty() ? std::string() : tickets.front();
    if (!is_lower_hex(ticket, 64)) {
      reply_error(*exchange, 401, "Invalid ticket");
      return;
    }
    if (!g->sessions.try_take()) {
      reply_error(*exchange, 409, "Host busy");
      return;
    }
    g->activeTicket.store(std::make_shared<const std::string>(ticket));
    spawn_request_task([g, exchange, ticket] { run_session(g, exchange, ticket); });
  }

}  // namespace quillmere
