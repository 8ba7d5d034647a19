#include "foundation/creds_command.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/web_credentials.h"

#include <string_view>

int run_creds_command(const char *program_name, int argument_count, char **arguments) {
  auto is_help = [&](int index) { return argument_count > index && std::string_view {arguments[index]} == "help"; };
  if (is_help(0) || is_help(1)) {
    logging::print_usage(program_name);
    return 0;
  }
  // A mistaken command line: a script must not take it for a stored login.
  if (argument_count < 2) {
    logging::print_usage(program_name);
    return 1;
  }
  if (auto problem = web_login_problem(arguments[0], arguments[1])) {
    BOOST_LOG(error_log) << "The web UI credentials were not stored: " << *problem;
    return 1;
  }
  if (store_web_credentials(config::host.credentials_file, arguments[0], arguments[1]) != 0) {
    BOOST_LOG(error_log) << "The web UI credentials were not stored in "
                         << logging::wrap_in_brackets(config::host.credentials_file);
    return 1;
  }
  return 0;
}
