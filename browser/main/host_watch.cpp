#include "main/host_watch.h"

#include "common/json_text.h"
#include "common/logger.h"
#include "protocol/records.h"

#include <unistd.h>

namespace quillmere {

  namespace {
    host_check failed_as(const error &failure) {
      return failure.is(error_kind::timed_out) ? host_check::unanswered : host_check::failed;
    }
  }  // namespace

  host_check check_host(const gateway &g, const context_ptr &ctx, const std::string &instance) {
    auto connection = g.connect(ctx);
    if (!connection) {
      return failed_as(connection.failure());
    }
    auto &bridge = **connection;
    bridge.set_deadline(tcp_connection::clock::now() + std::chrono::seconds(1));
    if (auto failure = writeRecordLimit(bridge, R"({"op":"health"})", 8192)) {
      return failed_as(failure);
    }
    auto reply = readRecord(bridge, 8192);
    if (!reply) {
      return failed_as(reply.failure());
    }
    auto decoded = parse_json(*reply);
    if (!decoded || !decoded->is_object()) {
      return host_check::failed;
    }
    auto ok = decoded->find("ok");
    auto echoed = decoded->find("instance");
    if (ok == decoded->end() || !ok->is_boolean() || echoed == decoded->end() || !echoed->is_string()) {
      return host_check::failed;
    }
    return ok->get<bool>() && echoed->get_ref<const std::string &>() == instance ? host_check::answered : host_check::failed;
  }

  std::function<bool()> starter_watch() {
    return [starter = ::getppid()] { return ::getppid() == starter; };
  }

  void watchHost(const gateway &g, const context_ptr &run, const std::string &instance, const std::function<bool()> &starter_runs,
                 const std::function<void()> &stop) {
    int failures = 0;
    bool waiting = false;  // for a host that runs but has not answered in time
    auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (failures < 3) {
      if (run->wait_for(next_tick - std::chrono::steady_clock::now())) {
        return;
      }
      next_tick += std::chrono::seconds(1);
      const auto check = check_host(g, run, instance);
      if (check == host_check::answered) {
        if (waiting) {
          log_line("Owning Host answers again");
        }
        failures = 0;
        waiting = false;
      }
      else if (check == host_check::unanswered && starter_runs()) {
        if (!waiting) {
          log_line("Owning Host is not answering in time; waiting for it while it runs");
        }
        waiting = true;
      }
      else {
        ++failures;
      }
      // A slow check skips the ticks it missed, as a ticker drops them.
      while (next_tick <= std::chrono::steady_clock::now()) {
        next_tick += std::chrono::seconds(1);
      }
    }
    log_line("Owning Host is unavailable; stopping browser helper");
    stop();
  }

}  // namespace quillmere
