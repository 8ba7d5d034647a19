#pragma once
// Warnings about the settings as written and the files they name. Each is
// logged when found and kept for the log file, which opens only after the
// settings were read.

#include "foundation/config_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace config {

  // The warnings of the last `load_configuration`, for the log file.
  extern std::vector<std::string> file_warnings;

  // Logs the text as a warning and keeps it for the log file.
  void warn_of_setting(std::string text);

  // A value its reader refused: "config: [name] = [value] on line [n] " +
  // `refusal` + "; " + `outcome`. The value is shown as the reader judged it
  // (without the blanks a comment leaves) and clipped like other outside text.
  void warn_of_refused_value(const setting_table &table, const std::string &name, std::string_view value,
                             std::string_view refusal, std::string_view outcome);

  // The outcome of a refusal that leaves a field as it is: "[kept] counts".
  std::string counting(std::string_view kept);

  // The refusal of a word its setting does not know: "is not one of [a, b, ...]".
  template <class Words>
  std::string not_one_of(const Words &words) {
    std::string listed;
    for (std::string_view word : words) {
      listed += (listed.empty() ? "" : ", ") + std::string {word};
    }
    return "is not one of [" + listed + "]";
  }

}  // namespace config
