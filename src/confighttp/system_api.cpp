#include "confighttp/system_api.h"
#include "confighttp/access_gate.h"

#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "platform/host_actions.h"
#include "platform/linux/host_facts.h"
#include "voice/companion.h"
#include "voice/mic_test.h"

namespace confighttp {

  namespace {
    nlohmann::json test_mic_state(bool status) {
      return {{"status", status}, {"active", sonobus::test_mic_running()}, {"level", sonobus::test_mic_level()}};
    }
  }  // namespace

  void getLogs(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    httpkit::header_map headers {{"Content-Type", "text/plain"}};
    set_security_headers(headers);
    response->write_reply(200, load_text_file(config::host.log_path), headers);
  }

  void resetDisplayDevicePersistence(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    reply_json(response, {{"status", display_device::reset_persistence()}});
  }

  void shutdownSystem(response_ptr response, request_ptr request) {
    // Only a JSON request: a plain cross-site form, which the browser may
    // send with its cached login, never powers the machine off.
    if (!admit_json_request(response, request)) {
      return;
    }
    if (!platf::host_distribution_supported()) {
      reply_bad_request(response, request, "Host shutdown is only supported on Linux Mint or Ubuntu Veltrane hosts");
      return;
    }
    if (shutdown_host()) {
      BOOST_LOG(info_log) << "Web UI: shutdown request accepted";
      reply_json(response, {{"status", true}, {"message", "Shutdown initiated"}});
      return;
    }
    BOOST_LOG(warning_log) << "Web UI: shutdown request failed";
    reply_json(response, {{"status", false}, {"error", "Failed to initiate system shutdown. Check Veltrane permissions."}});
  }

  void getSystemCapabilities(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    reply_json(response, {{"status", true},
                          {"shutdown_supported", platf::host_distribution_supported()},
                          {"shutdown_distribution", platf::host_distribution_id()}});
  }

  void openSonobusUi(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    nlohmann::json reply {{"status", sonobus::open_settings_ui()}};
    if (!reply["status"].get<bool>()) {
      reply["error"] = "Failed to launch Sonobus UI";
    }
    reply_json(response, reply);
  }

  void startTestMic(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    auto reply = test_mic_state(sonobus::test_mic_start());
    if (!reply["status"].get<bool>()) {
      reply["error"] = "Failed to start test mic";
    }
    reply_json(response, reply);
  }

  void stopTestMic(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    sonobus::test_mic_stop();
    reply_json(response, {{"status", true}, {"active", false}, {"level", 0.0}});
  }

  void getTestMic(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    reply_json(response, test_mic_state(true));
  }

}  // namespace confighttp
