#include "platform/host_actions.h"

#include "foundation/logging.h"
#include "platform/process.h"
#include "power_off.h"
#include "supervision.h"
#include "platform/linux/host_facts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace platf {

  namespace {
    std::vector<std::string> host_environment() {
      std::vector<std::string> env;
      for (char **entry = environ; entry && *entry; ++entry) {
        env.emplace_back(*entry);
      }
      return env;
    }
  }  // namespace

  void open_url_in_browser(const std::string &url) {
    std::filesystem::path working_dir;
    if (const char *home = std::getenv("HOME")) {
      working_dir = home;
    }

    std::filesystem::path opener;
    std::vector<std::string> args;
    if (auto xdg_open = find_on_path("xdg-open")) {
      opener = *xdg_open;
      args = {url};
    }
    else if (auto gio = find_on_path("gio")) {
      opener = *gio;
      args = {"open", url};
    }
    else {
      BOOST_LOG(warning_log) << "Couldn't open url [" << url << "]: System: no opener found (xdg-open/gio).";
      return;
    }

    std::error_code ec;
    auto child = spawn_program(opener, args, host_environment(), working_dir, {}, ec, nullptr);
    if (ec) {
      BOOST_LOG(warning_log) << "Couldn't open url [" << url << "]: System: " << ec.message();
      return;
    }
    BOOST_LOG(info_log) << "Opened url [" << url << ']';
    child.detach();
  }

  void restart_host() {
    if (is_supervised()) {
      report_intent("restart");
    }
    else {
      std::atexit(&reexec_self);
    }
    request_program_exit(0, true);
  }

  void reexec_self() {
    char path[4096];
    auto length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length < 0) {
      BOOST_LOG(fatal_log) << "readlink() failed: " << errno;
      return;
    }
    path[length] = '\0';

    long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max > 3) {
      ::close_range(3, static_cast<unsigned>(std::min<long>(open_max - 1, UINT_MAX)), 0);
    }

    ::execv(path, saved_program_argv());
    BOOST_LOG(fatal_log) << "execv() failed: " << errno;
  }

  const std::vector<power_off_command> &power_off_commands() {
    // One "--force": a doubled one skips stopping services and unmounting.
    static const std::vector<power_off_command> commands {
      {"busctl", {"call", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                  "PowerOff", "b", "true"}},
      {"systemctl", {"poweroff", "--no-wall", "--no-ask-password"}},
      {"systemctl", {"poweroff", "--force"}},
      {"systemctl", {"halt", "--no-wall", "--no-ask-password"}},
      {"shutdown", {"-h", "now"}},
    };
    return commands;
  }

  bool run_power_off_commands() {
    for (const auto &command : power_off_commands()) {
      auto program = find_on_path(command.program);
      if (!program) {
        BOOST_LOG(warning_log) << "shutdown_host: command not found: " << command.program;
        continue;
      }

      std::error_code ec;
      child_streams_t streams;
      streams.input = STDIN_FILENO;
      auto child = spawn_program(*program, command.args, host_environment(), {}, streams, ec, nullptr);
      if (ec) {
        BOOST_LOG(warning_log) << "shutdown_host: command '" << command.program << "': " << ec.message();
        continue;
      }

      // Waiting here rather than through the child object keeps the signal
      // number of a killed command.
      pid_t pid = child.id();
      child.detach();
      int status = 0;
      pid_t waited;
      while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (waited < 0) {
        BOOST_LOG(warning_log) << "shutdown_host: command '" << command.program << "': "
                               << std::error_code(errno, std::system_category()).message();
        continue;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        BOOST_LOG(info_log) << "shutdown_host: shutdown command accepted";
        return true;
      }
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
      BOOST_LOG(warning_log) << "shutdown_host: command '" << command.program << "' exited with code " << code;
    }
    BOOST_LOG(error_log) << "shutdown_host: all shutdown commands failed";
    return false;
  }

}  // namespace platf

bool shutdown_host() {
  if (!platf::host_distribution_supported()) {
    BOOST_LOG(info_log) << "shutdown_host: unsupported distribution for automated shutdown";
    return false;
  }
  return platf::run_power_off_commands();
}
