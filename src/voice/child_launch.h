#pragma once
// How the companion starts its outside programs: the host's own environment
// with a few entries replaced, and a launch into a process group of the
// child's own, so that everything it starts can be signalled together.

#include <boost/process/child.hpp>
#include <boost/process/group.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace sonobus {

  // The host's environment as name=value entries, each override replacing an
  // entry of the same name (or added when there is none).
  std::vector<std::string> host_environment(const std::vector<std::pair<std::string, std::string>> &overrides = {});

  struct launched_program {
    boost::process::child child;
    boost::process::group group;
  };

  // Starts the program in a new process group. Standard input is the host's;
  // standard output goes to `output` (-1: its own descriptor of /dev/null)
  // and standard error to /dev/null. A launch error sets `ec` and leaves both
  // handles empty.
  launched_program launch_in_own_group(const std::filesystem::path &program, const std::vector<std::string> &args,
                                       const std::vector<std::string> &environment, std::error_code &ec,
                                       int output = -1);

}  // namespace sonobus
