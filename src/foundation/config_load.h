#pragma once
// Start-up configuration: the command line, the configuration file and the
// apply pass, run once on the main thread before logging is set up.

#include <string>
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

  // The text of the configuration file, "" when it is missing. One that is
  // there but cannot be read throws std::runtime_error naming it and why:
  // neither the start nor the settings page may take it for an empty one, or
  // the owner's settings would give way to defaults and the next save would
  // write them away.
  std::string configuration_file_text();

}  // namespace config
