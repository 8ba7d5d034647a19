#pragma once
// Child processes and process groups: how the host starts commands
// (applications, their preparation and undo commands, openers, power-off)
// and how it watches and ends an application's process group.

#include <boost/process/child.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/group.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace platf {

  // Splits a command line into the program and its arguments: blanks separate
  // words outside double quotes, a word wrapped in double quotes loses them,
  // and a backslash before a double quote keeps the quote.
  std::vector<std::string> split_command_line(std::string_view command_line);

  // The first executable regular file named `name` in the directories of PATH.
  // Empty and relative PATH entries are skipped: they would resolve against
  // whatever the current directory happens to be.
  std::optional<std::filesystem::path> find_on_path(std::string_view name);

  // Where a child's standard streams go; -1 means /dev/null (input read-only,
  // output write-only). The descriptors stay the caller's.
  struct child_streams_t {
    int input = -1;
    int output = -1;
    int error = -1;
  };

  // Starts `program` (used as given) with `args` (without the program itself)
  // and exactly `environment` (name=value entries). An empty working directory
  // or one that cannot be entered leaves the child in the host's directory.
  // With a group the child joins it, or leads it when the group has no id yet
  // (the group then takes the child's id). Launch failures set `ec` and return
  // a child without process; nothing is thrown or logged.
  boost::process::child spawn_program(const std::filesystem::path &program, const std::vector<std::string> &args,
                                      const std::vector<std::string> &environment,
                                      const std::filesystem::path &working_dir, const child_streams_t &streams,
                                      std::error_code &ec, boost::process::group *group);

  // Runs a command line: the first word is looked up (a name with a slash is
  // used as is, any other only on PATH), standard input reads /dev/null, and
  // standard output and error both go to `file`, or are discarded without one.
  // The elevation and interactive flags have no effect on this platform.
  boost::process::child spawn_command(const std::string &command_line, const std::filesystem::path &working_dir,
                                      const boost::process::environment &environment, std::FILE *file,
                                      std::error_code &ec, boost::process::group *group,
                                      bool elevated = false, bool interactive = false);

  // SIGTERM to every member; true when it was delivered or no member is left.
  bool terminate_process_group(pid_t group_id);

  // True while the host still has a child in the group; collects one member
  // that has exited per call.
  bool process_group_alive(pid_t group_id);

}  // namespace platf
