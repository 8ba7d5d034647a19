#include "confighttp/config_api.h"
#include "confighttp/access_gate.h"
#include "confighttp/settings_validation.h"
#include "confighttp/startup_settings_check.h"

#include "foundation/config.h"
#include "foundation/config_load.h"
#include "foundation/config_text.h"
#include "foundation/file_utils.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/version_info.h"
#include "vm/gpu_mode.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace confighttp {

  void getConfig(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    nlohmann::json reply {
      {"status", true},
      {"platform", "linux"},
      {"version", build_info::version_text()},
      {"auth_method", config::auth.auth_method},
      {"password_min_length", config::auth.password_min_length},
      {"vm_enabled", config::vm.vm_enabled},
      {"vm_gpu_mode", host_supervision::is_application_ready() ? vm::gpu_mode_name(vm::GpuModeProbe::instance().mode())
                                                               : "initializing"},
    };
    try {
      // The file's own entries win over the facts above; their names are
      // listed too, so that the page saves what the file holds and not the
      // facts of the running host.
      auto file_settings = nlohmann::json::array();
      for (auto &[name, value] : config::split_settings_text(config::configuration_file_text())) {
        reply[name] = value;
        file_settings.push_back(name);
      }
      if (!reply.contains("browser_tls_mode")) {
        reply["browser_tls_mode"] = browser_tls_mode_of(reply);
      }
      reply["file_settings"] = std::move(file_settings);
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "GetConfig: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
      return;
    }
    reply_json(response, reply);
  }

  void saveConfig(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    try {
      const auto file_text = config::configuration_file_text();
      // Judged as it will be written: the bytes of a setting the page posts
      // back unchanged are the file's, not the replacements it showed.
      const auto settings = settings_as_written(nlohmann::json::parse(request->content), file_text);
      validate_browser_settings(settings);
      check_startup_settings(settings);
      // Only the lines of changed settings change: the file may be written by hand.
      auto text = settings_file_text(settings, file_text);
      // Crash-safe: the old file stays whole until the new one is on disk.
      if (save_text_file(config::host.config_file, text) != 0) {
        throw std::runtime_error(std::string("Failed to write the configuration file: ") + std::strerror(errno));
      }
      reply_json(response, {{"status", true}});
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "SaveConfig: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

}  // namespace confighttp
