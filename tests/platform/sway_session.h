#pragma once
// Headless sway for one test, run as nobody (sway refuses root) in a runtime
// directory of its own that nobody owns, with two outputs: HEADLESS-1 at
// 1920x1080 and HEADLESS-2 at 1280x720 right of it. WAYLAND_DISPLAY names
// its socket by absolute path while the object lives; sway is stopped by
// its process id.

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

  class sway_session {
  public:
    static constexpr uid_t nobody = 65534;

    sway_session() {
      std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-sway-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        return;
      }
      directory_ = pattern;
      {
        std::ofstream config {directory_ / "sway.cfg"};
        config << "xwayland disable\n"
                  "output HEADLESS-1 mode 1920x1080 position 0 0\n"
                  "output HEADLESS-2 mode 1280x720 position 1920 0\n";
      }
      ::chmod((directory_ / "sway.cfg").c_str(), 0644);
      if (::chown(directory_.c_str(), nobody, nobody) || ::chmod(directory_.c_str(), 0700)) {
        return;
      }
      start();
    }

    ~sway_session() {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
          ::kill(pid_, SIGKILL);
          int status;
          ::waitpid(pid_, &status, 0);
        }
      }
      if (old_wayland_display_) {
        ::setenv("WAYLAND_DISPLAY", old_wayland_display_->c_str(), 1);
      }
      else {
        ::unsetenv("WAYLAND_DISPLAY");
      }
      if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
      }
    }

    sway_session(const sway_session &) = delete;
    sway_session &operator=(const sway_session &) = delete;

    bool running() const { return !socket_.empty(); }
    const std::string &wayland_socket() const { return socket_; }
    std::string log() const {
      std::ifstream in {directory_ / "sway.log"};
      return {std::istreambuf_iterator<char> {in}, {}};
    }

    // Runs one swaymsg command against this sway; its exit status.
    int swaymsg(const std::string &command) const {
      auto line = "SWAYSOCK='" + ipc_socket_ + "' swaymsg '" + command + "' >/dev/null 2>&1";
      return std::system(line.c_str());
    }

    // The outputs as sway's IPC reports them, empty when it cannot be asked.
    nlohmann::json outputs() const {
      auto line = "SWAYSOCK='" + ipc_socket_ + "' swaymsg -r -t get_outputs 2>/dev/null";
      std::string text;
      if (FILE *pipe = ::popen(line.c_str(), "r")) {
        char chunk[4096];
        while (auto n = std::fread(chunk, 1, sizeof chunk, pipe)) {
          text.append(chunk, n);
        }
        ::pclose(pipe);
      }
      return nlohmann::json::parse(text, nullptr, false);
    }

    // Polls until sway reports an output of that name at that place and size.
    bool wait_for_output(const std::string &name, int x, int y, int width, int height) const {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        auto list = outputs();
        if (list.is_array()) {
          for (const auto &output : list) {
            const auto &rect = output.value("rect", nlohmann::json::object());
            if (output.value("name", "") == name && rect.value("x", -1) == x && rect.value("y", -1) == y &&
                rect.value("width", -1) == width && rect.value("height", -1) == height) {
              return true;
            }
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    }

  private:
    void start() {
      auto config = (directory_ / "sway.cfg").string();
      auto log = (directory_ / "sway.log").string();
      // Everything the child needs is made before fork: it only execs.
      std::vector<std::string> environment {
        "XDG_RUNTIME_DIR=" + directory_.string(), "WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=2",
        "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
      for (char **entry = environ; *entry; ++entry) {
        std::string_view variable {*entry};
        if (!variable.starts_with("WAYLAND_DISPLAY=") && !variable.starts_with("DISPLAY=") &&
            !variable.starts_with("SWAYSOCK=") && !variable.starts_with("XDG_RUNTIME_DIR=") &&
            !variable.starts_with("WLR_")) {
          environment.emplace_back(variable);
        }
      }
      std::vector<char *> envp;
      for (auto &variable : environment) {
        envp.push_back(variable.data());
      }
      envp.push_back(nullptr);
      std::vector<std::string> args {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c",
                                     config};
      std::vector<char *> argv;
      for (auto &arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(null_fd, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe("setpriv", argv.data(), envp.data());
        ::_exit(127);
      }
      ::close(out);
      ::close(null_fd);
      if (pid_ < 0) {
        return;
      }
      // The sockets appear once sway runs; the outputs once it configured them.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::string wayland;
      while (std::chrono::steady_clock::now() < deadline && (wayland.empty() || ipc_socket_.empty())) {
        if (wait_exit(std::chrono::milliseconds(0))) {
          return;
        }
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(directory_, ec)) {
          auto name = entry.path().filename().string();
          if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
            wayland = entry.path().string();
          }
          if (name.starts_with("sway-ipc.") && name.ends_with(".sock")) {
            ipc_socket_ = entry.path().string();
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (wayland.empty() || ipc_socket_.empty() || !wait_for_output("HEADLESS-1", 0, 0, 1920, 1080) ||
          !wait_for_output("HEADLESS-2", 1920, 0, 1280, 720)) {
        return;
      }
      socket_ = wayland;
      if (const char *old = std::getenv("WAYLAND_DISPLAY")) {
        old_wayland_display_ = old;
      }
      ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    }

    bool wait_exit(std::chrono::milliseconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (true) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    std::string socket_;
    std::string ipc_socket_;
    std::optional<std::string> old_wayland_display_;
  };

}  // namespace test_support
