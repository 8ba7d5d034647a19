#pragma once
// Runs an outside client (openssl s_client, curl) through the shell with the
// given standard input, capturing standard output and standard error.

#include <string>

namespace test_support {

  struct command_result {
    int exit_code;
    std::string output;
  };

  command_result run_command(const std::string &command, const std::string &input = {});

}  // namespace test_support
