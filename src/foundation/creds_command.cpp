#include "foundation/creds_command.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/web_credentials.h"

#include <string_view>

int run_creds_command(const char *program_name, int argument_count, char **arguments) {
  if (argument_count < 2 || std::string_view {arguments[0]} == "help" || std::string_view {arguments[1]} == "help") {
    logging::print_usage(program_name);
    return 0;
  }
  if (store_web_credentials(config::host.credentials_file, arguments[0], arguments[1]) != 0) {
    BOOST_LOG(error_log) << "The web UI credentials were not stored in "
                         << logging::wrap_in_brackets(config::host.credentials_file);
    return 1;
  }
  return 0;
}
