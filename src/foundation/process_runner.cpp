#include "foundation/process_runner.h"
#include "foundation/pipe_signal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

extern char **environ;

#ifndef P_PIDFD
  #define P_PIDFD 3
#endif

sync_util::deadline_mutex ProcessRunner::child_mutex;
std::vector<pid_t> ProcessRunner::tracked_children;
ProcessRunner::clock::time_point ProcessRunner::next_scan_time {};

namespace {

  using clock = ProcessRunner::clock;
  using namespace std::chrono_literals;

  constexpr std::size_t read_piece = 4096;
  constexpr auto longest_pause = 100ms;

  int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }

  int send_kill(const ProcessRunner::Child &child) {
    if (child.pidfd >= 0) {
      return static_cast<int>(::syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0));
    }
    return ::kill(child.pid, SIGKILL);
  }

  // waitid on the pidfd, falling back to the pid when the kernel does not
  // take pidfd waits (EINVAL).
  int wait_child(const ProcessRunner::Child &child, siginfo_t &info, int options) {
    std::memset(&info, 0, sizeof(info));
    if (child.pidfd >= 0) {
      int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd), &info, options);
      if (result == 0 || errno != EINVAL) {
        return result;
      }
      std::memset(&info, 0, sizeof(info));
    }
    return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, options);
  }

  // Caller holds child_mutex.
  void forget_tracked(pid_t pid) {
    auto &list = ProcessRunner::tracked_children;
    list.erase(std::remove(list.begin(), list.end(), pid), list.end());
  }

  void forget_under_lock(ProcessRunner::Child &child) {
    std::lock_guard lock {ProcessRunner::child_mutex};
    forget_tracked(child.pid);
    child.pid = -1;
  }

  // Moves a pipe end off the standard descriptors, where the spawn actions
  // would overwrite it.
  bool lift_above_standard(int &fd) {
    if (fd > 2) {
      return true;
    }
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) {
      return false;
    }
    ::close(fd);
    fd = lifted;
    return true;
  }

  class pipe_pair {
  public:
    pipe_pair(const pipe_pair &) = delete;
    pipe_pair &operator=(const pipe_pair &) = delete;
    pipe_pair() {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
      }
      read_end = ends[0];
      write_end = ends[1];
      ok = lift_above_standard(read_end) && lift_above_standard(write_end) &&
           ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK) == 0;
    }
    ~pipe_pair() {
      close_write();
      if (read_end >= 0) {
        ::close(read_end);
      }
    }
    void close_write() {
      if (write_end >= 0) {
        ::close(write_end);
        write_end = -1;
      }
    }

    int read_end = -1;
    int write_end = -1;
    bool ok = false;
  };

  class spawn_actions {
  public:
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
    explicit spawn_actions(int write_end, bool join_stderr) {
      if (::posix_spawn_file_actions_init(&actions) != 0) {
        return;
      }
      initialised = true;
      if (::posix_spawnattr_init(&attributes) != 0) {
        return;
      }
      attributes_initialised = true;
      ok = restore_child_signals_on_spawn(attributes) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           (join_stderr || ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0) &&
           ::posix_spawn_file_actions_adddup2(&actions, write_end, 1) == 0 &&
           (!join_stderr || ::posix_spawn_file_actions_adddup2(&actions, write_end, 2) == 0) &&
           ::posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    }
    ~spawn_actions() {
      if (attributes_initialised) {
        ::posix_spawnattr_destroy(&attributes);
      }
      if (initialised) {
        ::posix_spawn_file_actions_destroy(&actions);
      }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool initialised = false;
    bool attributes_initialised = false;
    bool ok = false;
  };

  std::vector<std::string> child_environment(const std::vector<std::string> &overrides) {
    auto replaced = [&overrides](const char *entry) {
      std::string_view text {entry};
      if (text.size() >= 7 && text.substr(0, 7) == "LC_ALL=") {
        return true;
      }
      return std::any_of(overrides.begin(), overrides.end(), [&text](const std::string &override_entry) {
        auto name_end = override_entry.find('=');
        auto prefix = std::string_view {override_entry}.substr(0, name_end == std::string::npos ? override_entry.size() : name_end + 1);
        return text.substr(0, prefix.size()) == prefix;
      });
    };
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
      if (!replaced(*entry)) {
        entries.emplace_back(*entry);
      }
    }
    entries.emplace_back("LC_ALL=C");
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    return entries;
  }

  std::vector<char *> pointers_to(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto &text : texts) {
      pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
  }

  // Takes child_mutex in slices so that the deadline and the stop token are
  // noticed while another run holds it.
  bool lock_in_slices(const std::stop_token &stop, clock::time_point deadline) {
    while (true) {
      if (ProcessRunner::deadline_passed(stop, deadline)) {
        return false;
      }
      if (ProcessRunner::child_mutex.try_lock_until(std::min(clock::now() + longest_pause, deadline))) {
        return true;
      }
    }
  }

  enum class exit_check { running, exited_zero, exited_failed, retry, lost };

  exit_check check_exit(ProcessRunner::Child &child) {
    std::lock_guard lock {ProcessRunner::child_mutex};
    siginfo_t info;
    if (wait_child(child, info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) {
        return exit_check::retry;
      }
      if (errno == ECHILD) {
        forget_tracked(child.pid);
        child.pid = -1;
      }
      return exit_check::lost;
    }
    if (info.si_pid == 0) {
      return exit_check::running;
    }
    forget_tracked(child.pid);
    child.pid = -1;
    return info.si_code == CLD_EXITED && info.si_status == 0 ? exit_check::exited_zero : exit_check::exited_failed;
  }

  int pause_millis(clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, 0ms, longest_pause).count());
  }

  // The wait loop: reads the output and watches for the exit. A failed exit
  // ends the loop at once unless the caller wants the output that follows.
  bool collect(ProcessRunner::Child &child, int read_end, const std::stop_token &stop, clock::time_point deadline,
               bool keep_reading_after_failure, std::string &output) {
    bool end_of_output = false;
    bool exited_cleanly = false;
    bool exited_failed = false;
    auto exited = [&] { return exited_cleanly || exited_failed; };
    char buffer[read_piece];
    while (true) {
      if (ProcessRunner::deadline_passed(stop, deadline)) {
        return false;
      }
      bool check = false;
      if (!end_of_output) {
        auto got = ::read(read_end, buffer, sizeof(buffer));
        if (got > 0) {
          if (output.size() + static_cast<std::size_t>(got) > ProcessRunner::output_limit) {
            return false;
          }
          output.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          if (exited()) {
            return exited_cleanly;
          }
          end_of_output = true;
          check = true;
        }
        else if (errno != EAGAIN && errno != EINTR) {
          return false;
        }
        else {
          check = !exited();
        }
      }
      else {
        if (exited()) {
          return exited_cleanly;
        }
        check = true;
      }

      if (check) {
        switch (check_exit(child)) {
          case exit_check::retry:
            continue;
          case exit_check::lost:
            return false;
          case exit_check::exited_failed:
            if (!keep_reading_after_failure) {
              return false;
            }
            exited_failed = true;
            if (end_of_output) {
              return false;
            }
            break;
          case exit_check::exited_zero:
            exited_cleanly = true;
            if (end_of_output) {
              return true;
            }
            break;
          case exit_check::running:
            break;
        }
      }

      pollfd entry {end_of_output ? -1 : read_end, POLLIN, 0};
      int polled = ::poll(&entry, 1, pause_millis(deadline));
      if ((polled < 0 && errno != EINTR) || (polled > 0 && (entry.revents & POLLNVAL))) {
        return false;
      }
    }
  }

  ProcessRunner::outcome execute_with(const ProcessRunner::launch &what, const std::stop_token &stop, clock::time_point deadline,
                                      bool keep_reading_after_failure) {
    ProcessRunner::outcome result;
    if (ProcessRunner::deadline_passed(stop, deadline)) {
      return result;
    }
    std::vector<std::string> argument_texts {what.program};
    argument_texts.insert(argument_texts.end(), what.arguments.begin(), what.arguments.end());
    auto argv = pointers_to(argument_texts);
    auto environment_texts = child_environment(what.environment);
    auto envp = pointers_to(environment_texts);

    pipe_pair pipe;
    if (!pipe.ok) {
      return result;
    }
    spawn_actions actions {pipe.write_end, what.join_stderr};
    if (!actions.ok) {
      return result;
    }

    // Declared before the lock so that it is destroyed (killed, reaped) after
    // the lock is released on every way out.
    ProcessRunner::Child child;
    {
      if (!lock_in_slices(stop, deadline)) {
        return result;
      }
      std::unique_lock lock {ProcessRunner::child_mutex, std::adopt_lock};
      ProcessRunner::tracked_children.reserve(ProcessRunner::tracked_children.size() + 1);
      if (ProcessRunner::deadline_passed(stop, deadline)) {
        return result;
      }
      pid_t pid = -1;
      auto spawn = what.search_path ? ::posix_spawnp : ::posix_spawn;
      int failure = spawn(&pid, what.program.c_str(), &actions.actions, &actions.attributes, argv.data(), envp.data());
      if (failure != 0) {
        result.output = what.program + ": " + std::strerror(failure);
        return result;
      }
      child.pid = pid;
      ProcessRunner::tracked_children.push_back(pid);
      child.pidfd = open_pidfd(pid);
    }
    result.started = true;
    pipe.close_write();
    result.succeeded = collect(child, pipe.read_end, stop, deadline, keep_reading_after_failure, result.output);
    return result;
  }

  // Whether the process has ended, without reaping it; ECHILD means someone
  // else reaped it.
  enum class peek { running, exited, gone };

  peek peek_exit(const ProcessRunner::Child &child, bool block) {
    siginfo_t info;
    while (wait_child(child, info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
      if (errno != EINTR) {
        return errno == ECHILD ? peek::gone : peek::exited;
      }
    }
    return info.si_pid == 0 ? peek::running : peek::exited;
  }

  void reap_listed(pid_t pid) {
    std::lock_guard lock {ProcessRunner::child_mutex};
    const auto &list = ProcessRunner::tracked_children;
    if (std::find(list.begin(), list.end(), pid) != list.end()) {
      return;
    }
    int status;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }

  std::vector<pid_t> listed_children(const std::string &task_directory) {
    std::vector<pid_t> pids;
    std::ifstream in {task_directory + "/children"};
    long long pid;
    while (in >> pid) {
      if (pid > 0) {
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    return pids;
  }

}  // namespace

ProcessRunner::Child::~Child() {
  if (pid > 0) {
    auto state = peek_exit(*this, false);
    if (state == peek::running) {
      send_kill(*this);
      state = peek_exit(*this, true);
    }
    if (state == peek::gone) {
      forget_under_lock(*this);
    }
    while (pid > 0) {
      std::lock_guard lock {child_mutex};
      siginfo_t info;
      bool waited = wait_child(*this, info, WEXITED | WNOHANG) == 0;
      // ECHILD: someone else reaped it; any other error but EINTR: nothing
      // more can be learned about it. Either way it is no runner child now.
      if ((waited && info.si_pid != 0) || (!waited && errno != EINTR)) {
        forget_tracked(pid);
        pid = -1;
      }
    }
  }
  if (pidfd >= 0) {
    ::close(pidfd);
    pidfd = -1;
  }
}

bool ProcessRunner::deadline_passed(const std::stop_token &stop, clock::time_point deadline) {
  if (stop.stop_possible() && stop.stop_requested()) {
    return true;
  }
  return clock::now() >= deadline;
}

std::optional<std::string> ProcessRunner::run(const std::string &program, const std::vector<std::string> &arguments,
                                              std::stop_token stop, clock::time_point deadline) {
  auto result = execute_with(launch {program, arguments, false, false, {}}, stop, deadline, false);
  if (!result.succeeded) {
    return std::nullopt;
  }
  return std::move(result.output);
}

ProcessRunner::outcome ProcessRunner::execute(const launch &what, std::stop_token stop, clock::time_point deadline) {
  return execute_with(what, stop, deadline, true);
}

std::optional<std::string> ProcessRunner::run_checked(const std::string &program, const std::vector<std::string> &arguments,
                                                      std::stop_token stop, std::int64_t timeout_ms) {
  auto holds_nul = [](const std::string &text) { return text.find('\0') != std::string::npos; };
  if (program.empty() || program.front() != '/' || holds_nul(program)) {
    return std::nullopt;
  }
  if (timeout_ms < 1 || timeout_ms > 10000 || std::any_of(arguments.begin(), arguments.end(), holds_nul)) {
    return std::nullopt;
  }
  auto deadline = clock::now() + std::chrono::milliseconds {timeout_ms - deadline_margin_ms(timeout_ms)};
  return run(program, arguments, stop, deadline);
}

void ProcessRunner::reap_untracked_children() {
  std::unique_lock lock {child_mutex, std::try_to_lock};
  if (!lock.owns_lock()) {
    return;
  }
  if (tracked_children.empty()) {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    return;
  }
  auto now = clock::now();
  if (now < next_scan_time) {
    return;
  }
  next_scan_time = now + longest_pause;
  lock.unlock();

  DIR *tasks = ::opendir("/proc/self/task");
  if (!tasks) {
    return;
  }
  std::vector<std::string> task_directories;
  while (auto *entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') {
      task_directories.push_back(std::string {"/proc/self/task/"} + entry->d_name);
    }
  }
  ::closedir(tasks);
  for (const auto &directory : task_directories) {
    for (pid_t pid : listed_children(directory)) {
      reap_listed(pid);
    }
  }
}
