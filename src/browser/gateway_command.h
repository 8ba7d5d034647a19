#pragma once
// How the host starts the gateway program: whether the settings allow
// browser hosting at all, the program's path, its exact arguments and its
// environment, which alone carries the status credential.

#include "foundation/config.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace browser {

  inline constexpr const char *status_token_variable = "QUILLMERE_BROWSER_STATUS_TOKEN";

  // The refusal text when the settings do not let browser hosting start.
  std::optional<std::string> hosting_refusal(const config::browser_settings &browser, const std::string &auth_method);

  bool automatic_https(const config::browser_settings &browser);

  // browser_executable, or the gateway in the share directory.
  std::filesystem::path gateway_program(const config::browser_settings &browser);

  // After the program path: the bridge, the instance, the public port, then
  // five automatic-HTTPS or three manual-HTTPS arguments (empty values kept).
  std::vector<std::string> gateway_arguments(const config::browser_settings &browser, std::uint16_t bridge_port,
                                             const std::string &instance_id, const std::string &config_file);

  // A copy of `environment` (name=value entries) with the status credential
  // set, replacing any value the host had.
  std::vector<std::string> gateway_environment(const std::vector<std::string> &environment, const std::string &status_credential);

  // This process's environment as name=value entries.
  std::vector<std::string> process_environment();

}  // namespace browser
