#pragma once
// Expected host log output as the shared log capture writes it: one
// "Label: message" line per record.

#include <string>
#include <vector>

namespace test_support {

  struct log_line {
    std::string level;  // "Verbose", "Debug", "Info", "Warning", "Error" or "Fatal"
    std::string message;
  };

  // The sink ends a record with a line break unless its message already does.
  inline std::string log_text(const std::vector<log_line> &lines) {
    std::string text;
    for (const auto &line : lines) {
      text += line.level + ": " + line.message;
      if (line.message.empty() || line.message.back() != '\n') {
        text += '\n';
      }
    }
    return text;
  }

}  // namespace test_support
