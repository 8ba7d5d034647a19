#pragma once
// A private X server for one test: it picks a free display number itself
// (-displayfd), is ended by its process id when the object goes away, and
// DISPLAY points at it meanwhile.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_support {

  class x_server_process {
  public:
    // `command`: the server program and its arguments, without -displayfd.
    explicit x_server_process(std::vector<std::string> command) {
      int fds[2];
      if (::pipe(fds) < 0) {
        return;
      }
      command.insert(command.begin() + 1, {"-displayfd", std::to_string(fds[1])});
      pid_ = ::fork();
      if (pid_ == 0) {
        ::close(fds[0]);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        std::vector<char *> argv;
        for (auto &arg : command) {
          argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(fds[1]);
      display_ = read_display_number(fds[0]);
      ::close(fds[0]);
      if (display_) {
        if (const char *old = std::getenv("DISPLAY")) {
          old_display_ = old;
        }
        ::setenv("DISPLAY", display_->c_str(), 1);
      }
    }

    ~x_server_process() {
      if (pid_ > 0) {
        // A SIGTERM that lands just before the server goes back to waiting
        // for clients can sit unnoticed until a client speaks, and none will:
        // ask again until it is gone, and end it after a few seconds.
        using clock = std::chrono::steady_clock;
        auto give_up = clock::now() + std::chrono::seconds(5);
        int status;
        while (::kill(pid_, SIGTERM) == 0 && ::waitpid(pid_, &status, WNOHANG) == 0 && clock::now() < give_up) {
          ::poll(nullptr, 0, 20);
        }
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
      if (display_) {
        old_display_ ? ::setenv("DISPLAY", old_display_->c_str(), 1) : ::unsetenv("DISPLAY");
      }
    }

    x_server_process(const x_server_process &) = delete;
    x_server_process &operator=(const x_server_process &) = delete;

    bool running() const { return display_.has_value(); }
    const std::string &display() const { return *display_; }

  private:
    // The server writes the number once it accepts connections.
    static std::optional<std::string> read_display_number(int fd) {
      std::string number;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
          return std::nullopt;
        }
        if (c == '\n') {
          return ":" + number;
        }
        number += c;
      }
      return std::nullopt;
    }

    pid_t pid_ = -1;
    std::optional<std::string> display_;
    std::optional<std::string> old_display_;
  };

}  // namespace test_support
