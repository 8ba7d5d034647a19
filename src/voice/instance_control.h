#pragma once
// Ending a companion instance: SIGTERM to its group and to itself, a bounded
// wait, SIGKILL when it ignores that, and SIGKILL to its group so that
// nothing it started is left. Never the host's own group, nor any id below 2.

#include <boost/process/child.hpp>
#include <boost/process/group.hpp>

#include <sys/types.h>

#include <string>

namespace sonobus {

  // `name` ("session instance" or "UI instance") goes into the log lines.
  void stop_instance(boost::process::child &child, boost::process::group &group, const std::string &name);
  void signal_process_group(pid_t group_id, int signal, const std::string &name);
  // True when the process is gone. A child of the host that has ended is
  // reaped here, so it never lingers as a zombie that looks alive.
  bool wait_for_exit(pid_t pid, int milliseconds);

}  // namespace sonobus
