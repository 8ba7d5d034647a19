#pragma once

#include <string>
#include <vector>

namespace platf {

  struct power_off_command {
    std::string program;
    std::vector<std::string> args;
  };

  // In the order they are tried.
  const std::vector<power_off_command> &power_off_commands();

  // Tries each command found on PATH until one exits with 0.
  bool run_power_off_commands();

}  // namespace platf
