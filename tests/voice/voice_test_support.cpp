#include "voice_test_support.h"

#include "foundation/test_files.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>

namespace voice_test {

  std::filesystem::path stand_in_path() {
    return VOICE_COMPANION_STAND_IN;
  }

  companion_record::companion_record(std::filesystem::path path): path_(std::move(path)) {
    ::setenv("VELTRANE_TEST_COMPANION_RECORD", path_.c_str(), 1);
  }

  companion_record::~companion_record() {
    ::unsetenv("VELTRANE_TEST_COMPANION_RECORD");
  }

  std::vector<nlohmann::json> companion_record::events() const {
    std::vector<nlohmann::json> all;
    std::istringstream lines {test_files::read(path_)};
    std::string line;
    while (std::getline(lines, line)) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) {
        all.push_back(std::move(event));
      }
    }
    return all;
  }

  std::vector<nlohmann::json> companion_record::events(const std::string &kind) const {
    std::vector<nlohmann::json> matching;
    for (auto &event : events()) {
      if (event.value("event", "") == kind) {
        matching.push_back(std::move(event));
      }
    }
    return matching;
  }

  bool companion_record::wait_for(const std::string &kind, std::size_t count) const {
    return test_support::eventually([&] { return events(kind).size() >= count; });
  }

  namespace {

    const test_support::temp_directory &fake_pactl_directory() {
      static const test_support::temp_directory directory {"voice-fake-pactl"};
      return directory;
    }

    std::filesystem::path fake_pactl_file(const char *name) {
      return fake_pactl_directory() / name;
    }

    // The fake pactl stands first on PATH for the whole program, put there
    // before any test runs: nothing changes the environment while a thread
    // may read it. A fake_pactl only changes the files beside it.
    [[maybe_unused]] const bool fake_pactl_on_path = [] {
      const auto &directory = fake_pactl_directory();
      std::filesystem::create_symlink(std::filesystem::path {VELTRANE_SOURCE_DIR} / "tests/voice/fake_pactl", directory / "pactl");
      const char *path = std::getenv("PATH");
      ::setenv("PATH", (directory.path().string() + ":" + (path ? path : "")).c_str(), 1);
      ::setenv("FAKE_PACTL_DIR", directory.path().c_str(), 1);
      return true;
    }();

    void remove_fake_pactl_files() {
      std::error_code ignored;
      for (const char *name : {"calls", "pids", "hang_on", "fail_on"}) {
        std::filesystem::remove(fake_pactl_file(name), ignored);
      }
    }

  }  // namespace

  fake_pactl::fake_pactl() {
    remove_fake_pactl_files();
    test_files::write(fake_pactl_file("calls"), "");
  }

  fake_pactl::~fake_pactl() {
    // A hung call the runner failed to end must not outlive the test.
    for (pid_t pid : hung_pids()) {
      ::kill(pid, SIGKILL);
    }
    remove_fake_pactl_files();
  }

  void fake_pactl::hang_on(const std::string &word) {
    test_files::write(fake_pactl_file("hang_on"), word);
  }

  void fake_pactl::fail_on(const std::string &word) {
    test_files::write(fake_pactl_file("fail_on"), word);
  }

  std::vector<std::string> fake_pactl::calls() const {
    std::vector<std::string> all;
    std::istringstream lines {test_files::read(fake_pactl_file("calls"))};
    std::string line;
    while (std::getline(lines, line)) {
      all.push_back(line);
    }
    return all;
  }

  std::vector<pid_t> fake_pactl::hung_pids() const {
    std::vector<pid_t> pids;
    std::istringstream words {test_files::read(fake_pactl_file("pids"))};
    pid_t pid;
    while (words >> pid) {
      pids.push_back(pid);
    }
    return pids;
  }

  bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
      return errno == ESRCH;
    }
    // /proc/<pid>/stat: "pid (name) state ..."
    const auto stat = test_files::read("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') {
      return false;
    }
    // A main thread that has ended shows as a zombie while its other threads
    // are still on their way out; until the last of them is gone the process
    // cannot be reaped and its parent still sees it running.
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it {"/proc/" + std::to_string(pid) + "/task", ec}, end; !ec && it != end;
         it.increment(ec)) {
      ++threads;
    }
    return !ec && threads <= 1;
  }

  std::vector<std::string> pactl_lines(const test_support::private_pulse &pulse, const std::string &args) {
    std::vector<std::string> lines;
    std::istringstream in {pulse.pactl(args)};
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> modules_of(const test_support::private_pulse &pulse, const std::string &name) {
    std::vector<std::string> found;
    for (const auto &line : pactl_lines(pulse, "list short modules")) {
      std::istringstream fields {line};
      std::string index;
      std::string module;
      if (fields >> index >> module && module == name) {
        std::string rest;
        std::getline(fields, rest);
        const auto first = rest.find_first_not_of(" \t");
        const auto last = rest.find_last_not_of(" \t");
        found.push_back(first == std::string::npos ? std::string {} : rest.substr(first, last - first + 1));
      }
    }
    return found;
  }

  std::string default_source(const test_support::private_pulse &pulse) {
    auto text = pulse.pactl("get-default-source");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }

  double recorded_rms(const std::string &source) {
    constexpr std::size_t second = 48000 * sizeof(float);
    const std::string command = "parec --raw --format=float32le --channels=1 --rate=48000 --latency-msec=20 -d " +
                                source + " 2>/dev/null | head -c " + std::to_string(second);
    std::FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      return -1.0;
    }
    std::vector<float> samples(48000);
    const std::size_t got = std::fread(samples.data(), sizeof(float), samples.size(), pipe);
    ::pclose(pipe);
    if (got < samples.size()) {
      return -1.0;
    }
    double sum = 0.0;
    for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) {
      sum += double(samples[i]) * double(samples[i]);
    }
    return std::sqrt(sum / double(samples.size() / 2));
  }

}  // namespace voice_test
