#include "transfer/clipboard_helper_backend.h"

#include "foundation/pipe_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

extern char **environ;

namespace clipboard {

  namespace {
    constexpr std::uint32_t unavailable = offer_result(receipt_status::unavailable);
    constexpr std::uint32_t unsupported = offer_result(receipt_status::unsupported);
    constexpr std::uint32_t busy = offer_result(receipt_status::busy);
    constexpr auto poll_interval_ms = 20;
    constexpr auto kill_wait_step = std::chrono::milliseconds(5);
    constexpr int kill_wait_steps = 100;

    std::optional<std::string> own_executable() {
      std::error_code error;
      auto path = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) {
        return std::nullopt;
      }
      return path.string();
    }

    void close_descriptor(int &fd) {
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
    }

    bool make_non_blocking(int fd) {
      const int flags = fcntl(fd, F_GETFL);
      return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    }

    // The helper's standard input and output become the given ends, its
    // error output /dev/null; nothing else of the host reaches it.
    pid_t spawn_helper(const std::string &program, int input, int output) {
      posix_spawn_file_actions_t actions;
      if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
      }
      posix_spawnattr_t attributes;
      if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
      }
      pid_t pid = -1;
      std::string path = program;
      std::string host_pid = std::to_string(getpid());
      char *arguments[] = {path.data(), host_pid.data(), nullptr};
      if (restore_child_signals_on_spawn(attributes) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) != 0 ||
          posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) != 0 ||
          posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
          posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0 ||
          posix_spawn(&pid, path.c_str(), &actions, &attributes, arguments, environ) != 0) {
        pid = -1;
      }
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
      return pid;
    }

    std::uint32_t judge_status_line(const std::string &line) {
      if (line == "UNSUPPORTED\n") {
        return unsupported;
      }
      for (auto gesture : {paste_gesture::ctrl_v, paste_gesture::ctrl_shift_v, paste_gesture::shift_insert}) {
        if (line == "READY " + std::to_string(static_cast<int>(gesture)) + "\n") {
          return offer_result(receipt_status::ready, gesture);
        }
      }
      return unavailable;
    }
  }  // namespace

  helper_process::~helper_process() {
    close_descriptor(input);
    close_descriptor(status);
    if (pid <= 0 || ended()) {
      return;
    }
    kill(pid, SIGKILL);
    for (int step = 0; step < kill_wait_steps && !ended(); ++step) {
      std::this_thread::sleep_for(kill_wait_step);
    }
  }

  bool helper_process::ended() {
    if (pid <= 0) {
      return true;
    }
    int status_code = 0;
    const pid_t reaped = waitpid(pid, &status_code, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
      pid = -1;
      return true;
    }
    return false;
  }

  std::optional<std::string> find_helper_program(const std::string &executable_path) {
    const auto slash = executable_path.rfind('/');
    if (slash == std::string::npos) {
      return std::nullopt;
    }
    const auto directory = executable_path.substr(0, slash + 1);
    for (const char *candidate : {"veltrane-clipboard", "../libexec/veltrane/veltrane-clipboard"}) {
      auto path = directory + candidate;
      struct stat facts {};
      if (stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && access(path.c_str(), X_OK) == 0) {
        return path;
      }
    }
    return std::nullopt;
  }

  linux_backend::linux_backend(clock_function now, locate_function locate):
      now_(now ? std::move(now) : clock_function([] { return std::chrono::steady_clock::now(); })),
      locate_(locate ? std::move(locate) : locate_function([]() -> std::optional<std::string> {
        auto executable = own_executable();
        return executable ? find_helper_program(*executable) : std::nullopt;
      })) {}

  linux_backend::~linux_backend() {
    stop_all();
  }

  std::vector<pid_t> linux_backend::retiring_pids() const {
    std::vector<pid_t> pids;
    for (const auto &entry : retiring_) {
      pids.push_back(entry.helper->pid);
    }
    return pids;
  }

  std::uint32_t linux_backend::offer_text(std::string_view text, const std::function<bool()> &cancelled) {
    reap();
    if (cancelled()) {
      return unavailable;
    }
    if (retiring_.size() > retiring_limit) {
      return busy;
    }
    const auto program = locate_();
    if (!program) {
      return unsupported;
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      return unavailable;
    }
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      close(sockets[0]);
      close(sockets[1]);
      return unavailable;
    }
    auto helper = std::make_unique<helper_process>();
    helper->input = sockets[0];
    helper->status = pipe_ends[0];
    helper->pid = spawn_helper(*program, sockets[1], pipe_ends[1]);
    close(sockets[1]);
    close(pipe_ends[1]);
    if (helper->pid < 0 || !make_non_blocking(helper->input) || !make_non_blocking(helper->status)) {
      return unavailable;
    }

    const auto result = await_answer(*helper, text, cancelled);
    if (result_status(result) != receipt_status::ready) {
      return result;  // the helper goes with its record
    }
    close_descriptor(helper->status);
    if (current_) {
      retiring_.push_back({std::move(current_), now_() + retirement_time});
    }
    current_ = std::move(helper);
    return result;
  }

  std::uint32_t linux_backend::await_answer(helper_process &helper, std::string_view text, const std::function<bool()> &cancelled) {
    const auto deadline = now_() + answer_time;
    std::size_t sent = 0;
    std::string reply;
    while (true) {
      if (cancelled() || now_() >= deadline) {
        return unavailable;
      }
      if (sent == text.size() && helper.input >= 0) {
        shutdown(helper.input, SHUT_WR);
        close_descriptor(helper.input);
      }
      pollfd watched[2];
      nfds_t count = 0;
      if (helper.input >= 0) {
        watched[count++] = {helper.input, POLLOUT, 0};
      }
      watched[count++] = {helper.status, POLLIN, 0};
      const int ready = poll(watched, count, poll_interval_ms);
      if (ready < 0 && errno != EINTR) {
        return unavailable;
      }
      if (ready > 0 && helper.input >= 0 && watched[0].revents != 0) {
        const auto written = send(helper.input, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
          sent += static_cast<std::size_t>(written);
        }
        else if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return unavailable;
        }
      }

      char chunk[status_line_limit];
      const auto got = read(helper.status, chunk, sizeof(chunk));
      if (got > 0) {
        reply.append(chunk, static_cast<std::size_t>(got));
        if (reply.size() > status_line_limit) {
          return unavailable;
        }
      }
      else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return unavailable;
      }
      if (reply.find('\n') != std::string::npos) {
        // An answer counts only once the helper has had every byte.
        const bool stop = cancelled();
        if (sent != text.size() || stop) {
          return unavailable;
        }
        return judge_status_line(reply);
      }
      if (got == 0 || helper.ended()) {
        return unavailable;
      }
    }
  }

  void linux_backend::reap() {
    if (current_ && current_->ended()) {
      current_.reset();
    }
    const auto now = now_();
    std::erase_if(retiring_, [now](const retiring_helper &entry) { return entry.helper->ended() || now >= entry.deadline; });
  }

  void linux_backend::stop_all() {
    current_.reset();
    retiring_.clear();
  }

  std::unique_ptr<backend> make_backend() {
    return std::make_unique<linux_backend>();
  }

  bool backend_supported() {
    return true;
  }

}  // namespace clipboard
