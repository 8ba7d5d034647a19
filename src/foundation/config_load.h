#pragma once
// Start-up configuration: the command line, the configuration file and the
// apply pass, run once on the main thread before logging is set up.

#include <string_view>

namespace config {

  // 0: go on. 1: the usage text was printed ("--help"). -1: an error was
  // reported. A command named on the command line ("--name ...") is only
  // recorded in config::host, not run.
  int load_configuration(int argc, char *argv[]);

  // Toggles the host flag bit of each letter "0", "1", "2", "p"; 0 when every
  // letter was known, -1 (after a warning per letter) otherwise.
  int toggle_flag_bits(std::string_view letters);

  // Accounts exist when the sign-in method needs them; 0 or -1 after a fatal line.
  int check_users_database();

}  // namespace config
