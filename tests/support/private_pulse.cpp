/*
 * Starts a pulseaudio daemon as a child process, points the environment at it and reads its state
 * through pactl. The constructor sets the environment first, because the daemon and the tools
 * inherit it, then tries start_once, which forks and waits until the server answers. pid_ ties the
 * methods together: it is positive only while there is a child still to be reaped, and whichever
 * method reaps that child sets it back to -1. The free functions at the end turn pactl's text into
 * lists for the tests.
 */
#include "support/private_pulse.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

  namespace {

    using namespace std::chrono_literals;

    // Reads to the end of the output before pclose, so the command cannot block on a full pipe.
    // The status, if asked for, is the exit code, or -1 when the pipe could not be opened or a
    // signal ended the shell.
    std::string run_captured(const std::string &command, int *status) {
      std::string output;
      FILE *pipe = popen((command + " 2>&1").c_str(), "r");
      if (!pipe) {
        if (status) {
          *status = -1;
        }
        return output;
      }
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
      }
      int rc = pclose(pipe);
      if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      }
      return output;
    }

    std::vector<std::string> lines(const std::string &text) {
      std::vector<std::string> all;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        all.push_back(line);
      }
      return all;
    }

    // For "\tName: a\r" first is 1 and last is 7, so seven characters remain: "Name: a". Text of
    // blanks alone gives an empty string.
    std::string trimmed(std::string text) {
      auto first = text.find_first_not_of(" \t");
      auto last = text.find_last_not_of(" \t\r");
      return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    }

    std::string column(const std::string &line, int index) {
      std::istringstream in(line);
      std::string field;
      for (int i = 0; i <= index; ++i) {
        if (!std::getline(in, field, '\t')) {
          return {};
        }
      }
      return field;
    }

  }  // namespace

  private_pulse::private_pulse(std::vector<std::string> extra_args) {
    auto dir = this->dir();
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/home");
    std::ofstream(dir + "/client.conf") << "autospawn = no\n";

    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/run/pulse/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);

    // A loaded machine can be slow to bring the daemon up; a second try covers a lost start.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      if (!start_once(extra_args)) {
        // Clears pid_ even when the daemon runs without answering; otherwise the loop would stop
        // trying and keep a silent server.
        stop();
      }
    }
  }

  private_pulse::~private_pulse() {
    stop();
  }

  bool private_pulse::start_once(const std::vector<std::string> &extra_args) {
    // --daemonize=no keeps the server in the forked process, so pid_ is the process to signal and
    // reap. With -n no default script is loaded, which is why the socket module is named here.
    std::vector<std::string> args {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--no-cpu-limit", "--realtime=no",
      "--high-priority=no", "--log-target=stderr", "-L", "module-native-protocol-unix",
    };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (auto &arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::string log = dir() + "/pulseaudio.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      failure_ = "fork failed";
      return false;
    }
    return wait_until_ready();
  }

  bool private_pulse::wait_until_ready() {
    std::string socket = dir() + "/run/pulse/native";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        failure_ = "pulseaudio exited during start-up: " + read_log();
        return false;
      }
      // The socket file can exist before the server answers, or be left from an earlier attempt;
      // only a pactl info that succeeds counts.
      if (std::filesystem::exists(socket)) {
        int rc = -1;
        pactl("info", &rc);
        if (rc == 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    failure_ = "pulseaudio did not answer in time: " + read_log();
    return false;
  }

  std::string private_pulse::read_log() const {
    std::ifstream in(dir() + "/pulseaudio.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A paused daemon cannot act on SIGTERM, hence SIGCONT as well. It gets five seconds to end,
  // then SIGKILL, and in either case it is reaped.
  void private_pulse::stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

  void private_pulse::pause() {
    if (pid_ > 0) {
      ::kill(pid_, SIGSTOP);
    }
  }

  void private_pulse::kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string private_pulse::pactl(const std::string &args, int *status) const {
    return run_captured("pactl " + args, status);
  }

  int private_pulse::shell(const std::string &command) const {
    int status = -1;
    run_captured(command, &status);
    return status;
  }

  void point_at_absent_server() {
    static temp_directory nobody_here("veltrane-no-pulse");
    auto dir = nobody_here.path().string();
    std::ofstream(dir + "/client.conf") << "autospawn = no\n";
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/nobody-here").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
  }

  // pactl prints a sink's name before its map, so the name is held until the map comes: "Name: s1"
  // and "Channel Map: mono" give "s1|mono".
  std::vector<std::string> sinks_with_maps(const private_pulse &pulse) {
    std::vector<std::string> result;
    std::string name;
    for (const auto &line : lines(pulse.pactl("list sinks"))) {
      auto text = trimmed(line);
      if (text.rfind("Name: ", 0) == 0) {
        name = text.substr(6);
      }
      else if (text.rfind("Channel Map: ", 0) == 0) {
        result.push_back(name + "|" + text.substr(13));
      }
    }
    return result;
  }

  // A source output names its source by index, so the short list is read first to map indexes to
  // names. The result has one entry per matching stream, so a source can appear twice; an index
  // missing from the list gives an empty name.
  std::vector<std::string> recorded_sources(const private_pulse &pulse) {
    std::map<std::string, std::string> source_names;
    for (const auto &line : lines(pulse.pactl("list short sources"))) {
      source_names[column(line, 0)] = column(line, 1);
    }
    std::vector<std::string> result;
    std::string source;
    for (const auto &line : lines(pulse.pactl("list source-outputs"))) {
      auto text = trimmed(line);
      if (text.rfind("Source: ", 0) == 0) {
        source = text.substr(8);
      }
      else if (text == "media.name = \"veltrane-record\"") {
        result.push_back(source_names[source]);
      }
    }
    return result;
  }

}  // namespace test_support
