#pragma once
// Runs the real host program as a child process with its own configuration
// directory, collecting standard output and standard error in one file.

#include "support/temp_directory.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

  struct exit_status {
    bool exited = false;  // else killed by `signal`
    int code = -1;
    int signal = 0;
  };

  class host_process {
  public:
    struct options {
      std::vector<std::string> arguments;
      // Added to (or, with an empty value, removed from) this process's environment.
      std::map<std::string, std::string> environment;
      // A descriptor the child inherits under the same number.
      int inherited_fd = -1;
    };

    // The configuration directory lies inside `root`: root/config/veltrane.
    host_process(const std::filesystem::path &root, options how);
    ~host_process();
    host_process(const host_process &) = delete;
    host_process &operator=(const host_process &) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal);

    // Empty when the process did not end in time (it is then left running).
    std::optional<exit_status> wait_for_exit(std::chrono::milliseconds timeout);
    // True once the output holds the text.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout);
    std::string output() const;

    static std::filesystem::path binary();

  private:
    std::filesystem::path output_path_;
    pid_t pid_ = -1;
    std::optional<exit_status> status_;
  };

  // Root directory for one test: config/veltrane with an applications file,
  // and a private home.
  std::filesystem::path prepare_host_root(const temp_directory &directory);

  // Options every test passes: no tray, no VM management, PIN sign-in only.
  std::vector<std::string> quiet_host_arguments();

}  // namespace test_support
