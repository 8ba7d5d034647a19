#pragma once
// Helpers the launch and the stop share: where a command runs and how its
// paths appear in log lines.

#include <filesystem>
#include <string>

namespace proc::detail {

  // The entry's working directory, or the directory of the command's program.
  std::string command_directory(const std::string &working_dir, const std::string &command_line);

  // A path as log lines show it: in double quotes, with '"' and '&' escaped by '&'.
  std::string quoted_path(const std::string &path);

}  // namespace proc::detail
