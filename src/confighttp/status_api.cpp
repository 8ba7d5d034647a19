#include "confighttp/status_api.h"
#include "confighttp/access_gate.h"
#include "browser/hosting_status.h"

#include "foundation/config.h"
#include "foundation/host_supervision.h"
#include "foundation/json_text.h"
#include "foundation/startup_stage.h"
#include "platform/host_actions.h"
#include "video/encoder_probe.h"

namespace confighttp {

  namespace {
    // The readiness and browser-status replies are polled: never cached,
    // and without the page headers.
    const httpkit::header_map &status_headers() {
      static const httpkit::header_map headers {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
      return headers;
    }

    const char *probe_state_name(std::int32_t state) {
      switch (state) {
        case video::probe_state::probing:
          return "probing";
        case video::probe_state::ready:
          return "succeeded";
        case video::probe_state::failed:
          return "failed";
        case video::probe_state::gpu_reserved:
          return "paused_for_vm";
        default:
          return "not_started";
      }
    }
  }  // namespace

  nlohmann::json readiness_report(const readiness_facts &facts) {
    const auto &stage = facts.stage;
    const auto &probe = facts.probe;
    const bool probing = probe.state == video::probe_state::probing;
    nlohmann::json report {
      {"status", true},
      {"schema", 1},
      {"application_ready", facts.application_ready},
      {"listeners_ready", facts.listeners_ready},
      {"startup",
       {{"stage", startup_stage_name(stage.stage)},
        {"elapsed_ms", stage.elapsed_ms},
        {"taking_longer_than_expected", stage.taking_longer_than_expected}}},
      {"capture",
       {{"target", "local_host"},
        {"last_probe", probe_state_name(probe.state)},
        {"elapsed_since_probe_ms", probe.age_ms},
        {"taking_longer_than_expected", probing && probe.age_ms > 29999},
        {"configured_backend", config::video.capture},
        {"configured_output", config::video.output_name}}},
    };
    // The stage's own time keeps counting once start-up is complete; this is how long it took.
    if (stage.took_ms) {
      report["startup"]["took_ms"] = *stage.took_ms;
    }
    return report;
  }

  void getReadiness(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    readiness_facts facts {
      .application_ready = host_supervision::is_application_ready() && !host_supervision::shutdown_requested(),
      .listeners_ready = host_supervision::core_ready(),
      .stage = startup_stage_snapshot(std::chrono::steady_clock::now()),
      .probe = video::encoder_probe_status(),
    };
    response->write_reply(200, json_text(readiness_report(facts)), status_headers());
  }

  void getBrowserStatus(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    response->write_reply(200, json_text(browser::status_json()), status_headers());
  }

  void getConfigLocale(response_ptr response, request_ptr request) {
    log_web_request(*request);
    reply_json(response, {{"locale", config::host.locale}, {"status", true}});
  }

  void restart(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    if (!host_supervision::is_supervised()) {
      // The host goes down and executes itself again: there is no one left
      // to answer, and the connection ends with it.
      platf::restart_host();
      return;
    }
    // The supervisor restarts the host: the client hears the answer first.
    response->close_connection_after_response = true;
    reply_json(response, {{"status", true}});
    response->send([](const boost::system::error_code &) { platf::restart_host(); });
  }

}  // namespace confighttp
