#include "voice/instance_control.h"

#include "foundation/logging.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

namespace sonobus {

  namespace {

    void sleep_milliseconds(long milliseconds) {
      timespec left {milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    bool is_gone(pid_t pid) {
      int status = 0;
      pid_t waited;
      while ((waited = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
      }
      if (waited == pid) {
        return true;
      }
      if (waited == 0) {
        return false;
      }
      // Not a child of the host (or reaped already): ask the kernel.
      return ::kill(pid, 0) != 0 && errno != EPERM;
    }

  }  // namespace

  bool wait_for_exit(pid_t pid, int milliseconds) {
    if (pid < 2 || pid == ::getpid()) {
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds {milliseconds};
    while (std::chrono::steady_clock::now() < deadline) {
      if (is_gone(pid)) {
        return true;
      }
      sleep_milliseconds(50);
    }
    return is_gone(pid);
  }

  void signal_process_group(pid_t group_id, int signal, const std::string &name) {
    if (group_id <= 1) {
      return;
    }
    if (group_id == ::getpgrp()) {
      BOOST_LOG(warning_log) << "Sonobus: refusing to signal current process group while stopping " << name << '.';
      return;
    }
    if (::kill(-group_id, signal) != 0 && errno != ESRCH) {
      BOOST_LOG(warning_log) << "Sonobus: failed to signal process group " << group_id << " for " << name << '.';
    }
  }

  void stop_instance(boost::process::child &child, boost::process::group &group, const std::string &name) {
    const pid_t pid = child.id();
    const pid_t group_id = group.native_handle();
    if (pid > 1 || group_id > 1) {
      signal_process_group(group_id, SIGTERM, name);
      if (pid > 1) {
        if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
          BOOST_LOG(warning_log) << "Sonobus: failed to signal " << name << " pid " << pid << '.';
        }
        if (!wait_for_exit(pid, 3000)) {
          BOOST_LOG(warning_log) << "Sonobus: " << name << " still running after timeout; forcing exit.";
          ::kill(pid, SIGKILL);
          wait_for_exit(pid, 1000);
        }
      }
      // Members it left behind end with it.
      signal_process_group(group_id, SIGKILL, name);
    }
    // Stopped here: destroying the handles later must send nothing.
    if (group_id != -1) {
      group.detach();
    }
    if (pid != -1) {
      child.detach();
    }
  }

}  // namespace sonobus
