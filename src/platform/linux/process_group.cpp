#include "platform/process.h"

#include "foundation/logging.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace platf {

  namespace {
    // 0 and 1 are not groups the host made: the negated ids would address the
    // host's own group or every process it may signal.
    bool is_child_group(pid_t group_id) {
      return group_id > 1;
    }
  }  // namespace

  bool terminate_process_group(pid_t group_id) {
    if (!is_child_group(group_id)) {
      BOOST_LOG(warning_log) << "Unable to send SIGTERM to process group [" << group_id << "]: " << EINVAL;
      return false;
    }
    if (::kill(-group_id, SIGTERM) == 0 || errno == ESRCH) {
      BOOST_LOG(debug_log) << "Successfully sent SIGTERM to process group: " << group_id;
      return true;
    }
    BOOST_LOG(warning_log) << "Unable to send SIGTERM to process group [" << group_id << "]: " << errno;
    return false;
  }

  bool process_group_alive(pid_t group_id) {
    if (!is_child_group(group_id)) {
      return false;
    }
    return ::waitpid(-group_id, nullptr, WNOHANG) >= 0;
  }

}  // namespace platf
