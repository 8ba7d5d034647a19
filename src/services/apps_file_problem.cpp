#include "services/apps_file_problem.h"

#include "foundation/file_utils.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <stdexcept>

std::string describe_apps_file_problem(const std::string &path, const std::exception &error) {
  std::string reason = error.what();
  std::string line;
  if (dynamic_cast<const nlohmann::json::exception *>(&error)) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax error ..."
    static const std::regex parse_error {R"(^\[json\.exception\.[a-z_]+\.\d+\] (?:parse error at line (\d+), column \d+: )?(.*)$)"};
    std::smatch parts;
    if (std::regex_match(reason, parts, parse_error)) {
      line = parts[1].str();
      reason = parts[2].str();
    }
  }
  auto text = std::filesystem::path(path).filename().string() + " could not be read: " + reason;
  if (!line.empty()) {
    text += " (line " + line + ")";
  }
  return text + ". File: " + path;
}

std::string read_apps_file_text(const std::string &path) {
  auto file = read_regular_file(path);
  if (!file.text) {
    throw std::runtime_error(file.failure);
  }
  return std::move(*file.text);
}
