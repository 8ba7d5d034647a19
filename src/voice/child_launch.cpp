/*
 * Builds a child's environment from the host's own and starts the child through
 * platf::spawn_program. The list from host_environment can be passed on as the environment of
 * launch_in_own_group, which returns the child and group handles together and leaves waiting or
 * detaching to its caller.
 */
#include "voice/child_launch.h"

#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

extern char **environ;

namespace sonobus {

  std::vector<std::string> host_environment(const std::vector<std::pair<std::string, std::string>> &overrides) {
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
      std::string_view text {*entry};
      // Names are compared whole: an override of PATH drops PATH=/usr/bin but keeps PATH_INFO=x.
      // An entry without '=' counts as a name in full.
      const auto name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto &[override_name, value] : overrides) {
        replaced = replaced || override_name == name;
      }
      if (!replaced) {
        entries.emplace_back(text);
      }
    }
    for (const auto &[name, value] : overrides) {
      entries.push_back(name + '=' + value);
    }
    return entries;
  }

  launched_program launch_in_own_group(const std::filesystem::path &program, const std::vector<std::string> &args,
                                       const std::vector<std::string> &environment, std::error_code &ec, int output) {
    launched_program launched;
    platf::child_streams_t streams;
    // A host started with its input closed hands the child /dev/null instead.
    streams.input = ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? STDIN_FILENO : -1;
    streams.output = output;
    launched.child = platf::spawn_program(program, args, environment, {}, streams, ec, &launched.group);
    return launched;
  }

}  // namespace sonobus
