#pragma once
// Runs a helper program such as pactl and waits for it, either for its exit
// status or for its standard output. Every run is bounded: a program that
// does not finish within the time limit is killed with its whole process
// group, reaped, and counts as failed, so a hung sound server can never hold
// the companion's lock for long. The runners keep no state and may run on
// several threads at once.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sonobus {

  // The bound of every run: 5 s unless changed (tests make it short).
  std::chrono::milliseconds command_time_limit();
  void set_command_time_limit(std::chrono::milliseconds limit);

  // The program's standard output trimmed of blanks, tabs, carriage returns
  // and line feeds at both ends when it exits with status 0; nothing when it
  // is not on PATH, cannot be started, fails, is killed or runs too long.
  std::optional<std::string> run_command_output(const std::string &program, const std::vector<std::string> &args);

  // True when the program ran and exited with status 0.
  bool run_command_status(const std::string &program, const std::vector<std::string> &args);

  namespace audio {
    // run_command_output of "pactl".
    std::optional<std::string> run_pactl(const std::vector<std::string> &args);
  }  // namespace audio

}  // namespace sonobus
