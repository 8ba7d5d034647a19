#pragma once
// The checks a posted configuration passes before it is written: the
// browser-streaming settings, and the file text that must read back as
// exactly the posted settings.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace confighttp {

  // Empty for a missing or null member; else the string, at most `max_length`
  // bytes and without control bytes (std::invalid_argument naming the member).
  // A member that is no string throws the JSON reader's type error.
  std::string config_text_setting(const nlohmann::json &object, const std::string &name, std::size_t max_length);

  // false for a missing or null member; booleans, 0 and 1, and the usual
  // words ("enabled", "on", "yes", ...) in any case; anything else throws
  // std::invalid_argument naming the member.
  bool config_bool_setting(const nlohmann::json &object, const std::string &name);

  // "automatic" or "manual", given or derived from a certificate or key.
  std::string browser_tls_mode_of(const nlohmann::json &object);

  bool is_assigned_public_address(std::string_view text);
  bool is_plain_email_address(std::string_view text);
  bool is_browser_port(const nlohmann::json &value);

  // Checks the browser settings in their fixed order (std::invalid_argument
  // with the first failure). The mode a certificate or key implies is left
  // to the host's reader, which derives it the same way.
  void validate_browser_settings(const nlohmann::json &object);

  // The posted members as the file will hold them, for the checks and the
  // writing alike: a name or value that the page shows with U+FFFD, posted
  // back unchanged, is the file's own bytes again. Throws
  // std::invalid_argument for a body that is no object.
  nlohmann::json settings_as_written(const nlohmann::json &posted, const std::string &file_text);

  // The configuration file's text holding the members that are neither null
  // nor the empty text: `file_text` with only the entries of changed,
  // added or dropped members edited. Throws std::invalid_argument naming
  // the first member whose line would not read back as exactly its name
  // and value.
  std::string settings_file_text(const nlohmann::json &object, const std::string &file_text);

}  // namespace confighttp
