#pragma once
// What the voice tests share: the companion stand-in and its record file,
// the fake pactl first on PATH, and looks at the private sound server.

#include "support/private_pulse.h"
#include "support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace voice_test {

  // The stand-in program (built with the tests).
  std::filesystem::path stand_in_path();

  // The events the stand-in wrote, one JSON object each, in order.
  class companion_record {
  public:
    explicit companion_record(std::filesystem::path path);
    ~companion_record();
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string &kind) const;
    // Polls until `count` events of that kind were written.
    bool wait_for(const std::string &kind, std::size_t count = 1) const;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
  };

  // The fake pactl stands first on PATH in every program that links this,
  // and passes each call to the real one. While a fake_pactl lives, the
  // calls are logged, and those it names hang or fail.
  class fake_pactl {
  public:
    fake_pactl();
    ~fake_pactl();
    fake_pactl(const fake_pactl &) = delete;
    fake_pactl &operator=(const fake_pactl &) = delete;
    void hang_on(const std::string &word);
    void fail_on(const std::string &word);
    std::vector<std::string> calls() const;
    // The pids of every hung call and of the child it waits on.
    std::vector<pid_t> hung_pids() const;
  };

  // Gone, or a zombie whose threads have all ended, so that its parent can
  // reap it.
  bool process_gone(pid_t pid);

  // pactl's output lines.
  std::vector<std::string> pactl_lines(const test_support::private_pulse &pulse, const std::string &args);
  // The "list short modules" lines of one module kind, index dropped.
  std::vector<std::string> modules_of(const test_support::private_pulse &pulse, const std::string &name);
  std::string default_source(const test_support::private_pulse &pulse);
  // RMS of about a second recorded from the source (its second half, after
  // the links settle).
  double recorded_rms(const std::string &source);

}  // namespace voice_test
