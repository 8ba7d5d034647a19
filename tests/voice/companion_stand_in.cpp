// Plays the companion program in the voice tests. It carries the one-way
// microphone role marker in its file, like a companion build the host
// accepts. With arguments it is a session instance: it writes what it was
// given (arguments, environment, process ids, the settings file it found)
// to the record file named by VELTRANE_TEST_COMPANION_RECORD and plays a
// tone into its default sink. Without arguments it is a settings window.
// It records SIGUSR1 and ends on SIGTERM. Test variables make it ignore
// SIGTERM (VELTRANE_TEST_COMPANION_IGNORE_TERM), exit by itself after some
// milliseconds (VELTRANE_TEST_COMPANION_EXIT_MS) or leave a child that
// ignores SIGTERM in its group (VELTRANE_TEST_COMPANION_CHILD).

#include <nlohmann/json.hpp>

#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char **environ;

namespace {

  // The host looks for this text in the executable.
  const char role_marker[] = "QLM_SONOBUS_MIC_ROLE_V1";

  volatile std::sig_atomic_t terminate_requested = 0;
  volatile std::sig_atomic_t show_requests = 0;

  void on_term(int) {
    terminate_requested = 1;
  }

  void on_usr1(int) {
    show_requests = show_requests + 1;
  }

  void record(const nlohmann::json &event) {
    const char *path = std::getenv("VELTRANE_TEST_COMPANION_RECORD");
    if (!path) {
      return;
    }
    const std::string line = event.dump() + "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

  std::string settings_path() {
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
      return std::string {config} + "/sonobus/SonoBus.settings";
    }
    const char *home = std::getenv("HOME");
    return std::string {home ? home : ""} + "/.config/sonobus/SonoBus.settings";
  }

  // Only a regular file: one test puts a FIFO or a directory in its place.
  nlohmann::json settings_found() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings_path(), ec)) {
      return nullptr;
    }
    std::ifstream in {settings_path(), std::ios::binary};
    if (!in) {
      return nullptr;
    }
    return std::string {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  bool flag(const char *name) {
    const char *value = std::getenv(name);
    return value && *value && std::string {value} != "0";
  }

  // A member of our group that only SIGKILL ends.
  void leave_child() {
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGTERM, SIG_IGN);
      while (true) {
        ::pause();
      }
    }
    record({{"event", "child"}, {"pid", child}});
  }

  // 10 ms of a 440 Hz tone, stereo float.
  std::vector<float> tone_block(long &frame) {
    std::vector<float> block(480 * 2);
    for (int i = 0; i < 480; ++i, ++frame) {
      const float value = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(frame) / 48000.0));
      block[std::size_t(i) * 2] = value;
      block[std::size_t(i) * 2 + 1] = value;
    }
    return block;
  }

  pa_simple *open_tone_stream() {
    pa_sample_spec format {PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    // No device: the sound server's default for this client, which PULSE_SINK names.
    return pa_simple_new(nullptr, "companion-stand-in", PA_STREAM_PLAYBACK, nullptr, "voice", &format, nullptr, nullptr,
                         &error);
  }

}  // namespace

int main(int argc, char **argv) {
  const bool session = argc > 1;
  std::signal(SIGTERM, flag("VELTRANE_TEST_COMPANION_IGNORE_TERM") ? SIG_IGN : on_term);
  std::signal(SIGUSR1, on_usr1);

  nlohmann::json environment = nlohmann::json::object();
  for (char **entry = environ; *entry; ++entry) {
    std::string text {*entry};
    const auto equals = text.find('=');
    environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  record({{"event", "start"},
          {"mode", session ? "session" : "window"},
          {"args", std::vector<std::string>(argv + 1, argv + argc)},
          {"env", environment},
          {"pid", ::getpid()},
          {"pgid", ::getpgrp()},
          {"settings_path", settings_path()},
          {"settings", settings_found()},
          {"marker", role_marker}});
  if (flag("VELTRANE_TEST_COMPANION_CHILD")) {
    leave_child();
  }

  const auto started = std::chrono::steady_clock::now();
  const char *exit_after = std::getenv("VELTRANE_TEST_COMPANION_EXIT_MS");
  pa_simple *tone = session ? open_tone_stream() : nullptr;
  if (session) {
    record({{"event", tone ? "playing" : "no-sound"}});
  }
  long frame = 0;
  int shows_recorded = 0;
  while (!terminate_requested) {
    while (shows_recorded < show_requests) {
      ++shows_recorded;
      record({{"event", "show"}});
    }
    if (exit_after && std::chrono::steady_clock::now() - started > std::chrono::milliseconds {std::atol(exit_after)}) {
      record({{"event", "exit"}});
      return 0;
    }
    if (tone) {
      const auto block = tone_block(frame);
      int error = 0;
      if (pa_simple_write(tone, block.data(), block.size() * sizeof(float), &error) < 0) {
        pa_simple_free(tone);
        tone = nullptr;
      }
    }
    else {
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
  }
  record({{"event", "term"}});
  if (tone) {
    pa_simple_free(tone);
  }
  return 0;
}
