#include "foundation/commands.h"

#include "foundation/creds_command.h"
#include "foundation/logging.h"

const std::map<std::string, command_function> cmd_to_func {
  {"creds", run_creds_command},
  {"help", run_help_command},
  {"version", run_version_command},
};

int run_help_command(const char *program_name, int argument_count, char **arguments) {
  (void) argument_count;
  (void) arguments;
  logging::print_usage(program_name);
  return 0;
}

int run_version_command(const char *program_name, int argument_count, char **arguments) {
  // The version line is logged at start-up already.
  (void) program_name;
  (void) argument_count;
  (void) arguments;
  return 0;
}

int run_named_command(const char *program_name, const std::string &name, int argument_count, char **arguments) {
  auto found = cmd_to_func.find(name);
  if (found != cmd_to_func.end()) {
    return found->second(program_name, argument_count, arguments);
  }
  BOOST_LOG(fatal_log) << "Unknown command: " << name;
  BOOST_LOG(info_log) << "Possible commands:";
  for (auto &[command, function] : cmd_to_func) {
    BOOST_LOG(info_log) << '\t' << command;
  }
  return 7;
}
