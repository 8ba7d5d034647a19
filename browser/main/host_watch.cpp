#include "main/host_watch.h"

#include "common/json_text.h"
#include "common/logger.h"
#include "protocol/records.h"

namespace quillmere {

  bool host_answers(const gateway &g, const context_ptr &ctx, const std::string &instance) {
    auto connection = g.connect(ctx);
    if (!connection) {
      return false;
    }
    auto &bridge = **connection;
    bridge.set_deadline(tcp_connection::clock::now() + std::chrono::seconds(1));
    if (writeRecordLimit(bridge, R"({"op":"health"})", 8192)) {
      return false;
    }
    auto reply = readRecord(bridge, 8192);
    if (!reply) {
      return false;
    }
    auto decoded = parse_json(*reply);
    if (!decoded || !decoded->is_object()) {
      return false;
    }
    auto ok = decoded->find("ok");
    auto echoed = decoded->find("instance");
    if (ok == decoded->end() || !ok->is_boolean() || echoed == decoded->end() || !echoed->is_string()) {
      return false;
    }
    return ok->get<bool>() && echoed->get_ref<const std::string &>() == instance;
  }

  void watchHost(const gateway &g, const context_ptr &run, const std::string &instance, const std::function<void()> &stop) {
    int failures = 0;
    auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (failures < 3) {
      if (run->wait_for(next_tick - std::chrono::steady_clock::now())) {
        return;
      }
      next_tick += std::chrono::seconds(1);
      failures = host_answers(g, run, instance) ? 0 : failures + 1;
      // A slow check skips the ticks it missed, as a ticker drops them.
      while (next_tick <= std::chrono::steady_clock::now()) {
        next_tick += std::chrono::seconds(1);
      }
    }
    log_line("Owning Host is unavailable; stopping browser helper");
    stop();
  }

}  // namespace quillmere
