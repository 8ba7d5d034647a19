#include "vm/console_viewer.h"

#include "foundation/pipe_signal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char **environ;

namespace vm {

  namespace {

    // The viewer's program looked up along PATH before anything is forked:
    // the children allocate nothing.
    std::string find_on_path(const std::string &program) {
      const char *path = std::getenv("PATH");
      std::string_view rest = path ? path : "/usr/bin:/bin";
      while (true) {
        auto colon = rest.find(':');
        std::string directory {rest.substr(0, colon)};
        auto candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
        if (colon == std::string_view::npos) {
          return {};
        }
        rest.remove_prefix(colon + 1);
      }
    }

    std::vector<std::string> viewer_environment() {
      const char *home = std::getenv("HOME");
      std::vector<std::string> entries;
      for (char **entry = environ; entry && *entry; ++entry) {
        std::string_view text {*entry};
        bool replaced = false;
        for (std::string_view name : {"DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS="}) {
          replaced = replaced || text.starts_with(name);
        }
        if (!replaced) {
          entries.emplace_back(text);
        }
      }
      entries.emplace_back("DISPLAY=:0");
      entries.emplace_back("XAUTHORITY=" + std::string(home ? home : "") + "/.Xauthority");
      entries.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(::getuid()) + "/bus");
      return entries;
    }

    std::vector<char *> pointers_to(std::vector<std::string> &texts) {
      std::vector<char *> pointers;
      for (auto &text : texts) {
        pointers.push_back(text.data());
      }
      pointers.push_back(nullptr);
      return pointers;
    }

    [[noreturn]] void become_viewer(const std::string &program, char *const *arguments, char *const *environment) {
      restore_child_signals();
      ::setsid();
      for (int fd = 3; fd <= 65535; ++fd) {
        ::close(fd);
      }
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) {
          ::close(null);
        }
      }
      if (!program.empty()) {
        ::execve(program.c_str(), arguments, environment);
      }
      ::_exit(127);
    }

  }  // namespace

  bool launch_console_viewer(const std::string &domain_name) {
    std::vector<std::string> argument_texts {"virt-manager", "--connect", "qemu:///system", "--show-domain-console", domain_name};
    auto environment_texts = viewer_environment();
    auto arguments = pointers_to(argument_texts);
    auto environment = pointers_to(environment_texts);
    const auto program = find_on_path("virt-manager");

    pid_t child = ::fork();
    if (child < 0) {
      return false;
    }
    if (child == 0) {
      // The grandchild's parent exits at once, so the viewer is nobody's
      // child in the host and is never waited for.
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        become_viewer(program, arguments.data(), environment.data());
      }
      ::_exit(grandchild > 0 ? 0 : 1);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
  }

}  // namespace vm
