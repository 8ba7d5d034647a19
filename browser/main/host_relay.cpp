#include "main/host_relay.h"

#include "main/routes.h"
#include "protocol/records.h"

namespace quillmere {

  bool admit_same_origin_post(const gateway &g, browser_exchange &exchange) {
    if (exchange.method != "POST" || !sameOrigin(g, exchange)) {
      reply_error(exchange, 403, "Origin or method rejected");
      return false;
    }
    return true;
  }

  std::optional<std::string> call_host(const gateway &g, browser_exchange &exchange, const host_call &call, std::string_view record) {
    auto connection = g.connect(call.ctx);
    if (!connection) {
      reply_error(exchange, 503, call.unavailable);
      return std::nullopt;
    }
    auto &bridge = **connection;
    if (call.deadline) {
      bridge.set_deadline(tcp_connection::clock::now() + *call.deadline);
    }
    std::optional<on_done_guard> close_when_done;
    if (call.close_when_done) {
      close_when_done.emplace(call.ctx, [&bridge] { bridge.close(); });
    }
    if (writeRecordLimit(bridge, record, call.record_limit)) {
      reply_error(exchange, 502, call.not_sent);
      return std::nullopt;
    }
    auto reply = readRecord(bridge, call.reply_limit);
    if (!reply) {
      reply_error(exchange, 502, call.not_answered);
      return std::nullopt;
    }
    return std::move(*reply);
  }

}  // namespace quillmere
