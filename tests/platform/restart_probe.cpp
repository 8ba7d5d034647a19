// Restarts itself once through the host's restart path and reports, from the
// new process, its arguments and whether a descriptor left open by the first
// process survived the re-execution.

#include "platform/host_actions.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
  volatile std::sig_atomic_t shutdown_requested = 0;
  void on_sigint(int) {
    shutdown_requested = 1;
  }
}  // namespace

int main(int argc, char *argv[]) {
  if (const char *fd_text = std::getenv("RESTART_PROBE_FD")) {
    bool open = ::fcntl(std::atoi(fd_text), F_GETFD) != -1;
    std::string args;
    for (int i = 1; i < argc; ++i) {
      args += ' ';
      args += argv[i];
    }
    std::printf("restarted%s, descriptor %s\n", args.c_str(), open ? "open" : "closed");
    return 0;
  }

  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ::setenv("RESTART_PROBE_FD", std::to_string(fd).c_str(), 1);
  std::signal(SIGINT, &on_sigint);
  platf::restart_host();
  if (!shutdown_requested) {
    std::printf("no shutdown was requested\n");
    return 1;
  }
  std::fflush(stdout);
  return 0;  // the ordinary exit runs the re-execution
}
