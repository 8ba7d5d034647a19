#pragma once
// A private PulseAudio server for one test: its own runtime directory and home,
// this process's clients (and the tools it runs) pointed at it, stopped by its pid.

#include "support/eventually.h"
#include "support/temp_directory.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

  class private_pulse {
  public:
    // Extra daemon arguments go after the fixed ones (e.g. "-L", "module-null-sink ...").
    explicit private_pulse(std::vector<std::string> extra_args = {});
    ~private_pulse();
    private_pulse(const private_pulse &) = delete;
    private_pulse &operator=(const private_pulse &) = delete;

    bool running() const { return pid_ > 0; }
    const std::string &failure() const { return failure_; }
    std::string dir() const { return dir_.path().string(); }

    // Runs pactl with the given arguments; stdout and stderr together.
    std::string pactl(const std::string &args, int *status = nullptr) const;
    // Runs a shell command with the server's environment; returns its exit status.
    int shell(const std::string &command) const;

    void pause();  // SIGSTOP: the server stops answering
    void kill();   // SIGKILL and reap

  private:
    bool start_once(const std::vector<std::string> &extra_args);
    bool wait_until_ready();
    void stop();
    std::string read_log() const;

    temp_directory dir_ {"veltrane-pulse"};
    std::string failure_;
    pid_t pid_ = -1;
  };

  // Points this process at a server address nobody listens on.
  void point_at_absent_server();

  // Names of the sinks and their channel maps as "name|map", from "pactl list sinks".
  std::vector<std::string> sinks_with_maps(const private_pulse &pulse);

  // Source names that a "veltrane-record" stream is recording from.
  std::vector<std::string> recorded_sources(const private_pulse &pulse);

}  // namespace test_support
