/*
 * Runs a program under one deadline that covers both reading its output and waiting for its exit.
 * run_bounded finds the program, starts it in its own group, drains the pipe when output is wanted
 * and then polls for the exit; a run that is out of time ends in a kill and a blocking reap. The
 * public runners turn the resulting run_outcome into a string or a bool. The time limit is the one
 * value that runs share.
 */
#include "voice/command_runner.h"

#include "voice/child_launch.h"
#include "voice/text_trim.h"

#include "foundation/logging.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sonobus {

  namespace {

    using clock = std::chrono::steady_clock;

    // Atomic because one thread may set it while others run programs; a run that has already
    // computed its deadline keeps that deadline.
    std::atomic<long long> time_limit_ms {5000};

    // Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
    // same number twice, and the second close could hit a descriptor opened in between.
    class pipe_end {
    public:
      explicit pipe_end(int fd = -1): fd_(fd) {}
      pipe_end(const pipe_end &) = delete;
      pipe_end &operator=(const pipe_end &) = delete;
      ~pipe_end() { close(); }
      void close() { reset(-1); }
      void reset(int fd) {
        if (fd_ >= 0) {
          ::close(fd_);
        }
        fd_ = fd;
      }
      int get() const { return fd_; }

    private:
      int fd_;
    };

    // not_run covers whatever fails before there is a process: a program not on PATH, no pipe, or
    // a launch error.
    enum class ending { not_run, timed_out, wait_failed, reaped_elsewhere, exited };

    struct run_outcome {
      ending how = ending::not_run;
      // The raw waitpid status, meaningful only with ending::exited. Death by a signal also
      // arrives as exited, but fails WIFEXITED and so is no success.
      int wait_status = 0;
      std::string output;

      // Exit status 0, or a child that the host's reaper collected first
      // (its status is lost, so it counts as a success).
      bool succeeded() const {
        return how == ending::reaped_elsewhere || (how == ending::exited && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
      }
    };

    // Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut
    // off, so 0.7 ms left gives 0.
    int milliseconds_left(clock::time_point deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      return left > 0 ? static_cast<int>(left) : 0;
    }

    // Collects the output until the program closes it; false when the
    // deadline came first.
    bool read_until_closed(int fd, clock::time_point deadline, std::string &output) {
      char buffer[4096];
      while (true) {
        pollfd watched {fd, POLLIN, 0};
        // The timeout is worked out again on each turn, so a signal that interrupts poll does not
        // start the wait over.
        const int ready = ::poll(&watched, 1, milliseconds_left(deadline));
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready == 0) {
          return false;
        }
        if (ready < 0) {
          return true;  // nothing more to read; the wait decides
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        // A read of 0 means that every write end is closed. A process that the program started and
        // that inherited its output can therefore keep this loop going after the program itself
        // has exited.
        if (n <= 0) {
          return true;
        }
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }

    // The negative id signals the whole group. The checks matter: kill(-1) would reach every
    // process the host may signal, and the host's own group contains the host, so in those cases
    // just the one process is killed. The wait may block because SIGKILL cannot be caught or
    // ignored.
    void kill_group_and_reap(pid_t pid, pid_t group) {
      if (group > 1 && group != ::getpgrp()) {
        ::kill(-group, SIGKILL);
      }
      else {
        ::kill(pid, SIGKILL);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }

    // Waits for the program without blocking past the deadline. Polling
    // starts fine-grained: most helpers are gone a moment after they closed
    // their output.
    run_outcome wait_until(const std::string &program, pid_t pid, clock::time_point deadline) {
      run_outcome outcome;
      auto pause = std::chrono::milliseconds {1};
      while (true) {
        int status = 0;
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
          outcome.how = ending::exited;
          outcome.wait_status = status;
          return outcome;
        }
        if (waited < 0 && errno == EINTR) {
          continue;
        }
        if (waited < 0) {
          if (errno == ECHILD) {
            outcome.how = ending::reaped_elsewhere;
          }
          else {
            BOOST_LOG(warning_log) << "Sonobus: wait failed for " << program << ": " << std::strerror(errno);
            outcome.how = ending::wait_failed;
          }
          return outcome;
        }
        // Looked at after waitpid, so a program that has exited by the deadline still counts as
        // exited.
        if (clock::now() >= deadline) {
          outcome.how = ending::timed_out;
          return outcome;
        }
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms. The added millisecond makes up for the
        // rounding down: with 0.4 ms left the sleep would otherwise be 0 and the loop would spin.
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds {milliseconds_left(deadline) + 1}));
        pause = std::min(pause * 2, std::chrono::milliseconds {20});
      }
    }

    run_outcome run_bounded(const std::string &program, const std::vector<std::string> &args, bool capture) {
      run_outcome outcome;
      const auto path = platf::find_on_path(program);
      if (!path) {
        return outcome;
      }

      pipe_end read_end;
      pipe_end write_end;
      if (capture) {
        int fds[2];
        // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a stray
        // copy of the write end would hold back the end of file.
        if (::pipe2(fds, O_CLOEXEC) < 0) {
          BOOST_LOG(warning_log) << "Sonobus: unable to run " << program << ": " << std::strerror(errno);
          return outcome;
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
      }

      // Taken before the launch, so starting the program uses up part of the limit.
      const auto deadline = clock::now() + command_time_limit();
      std::error_code ec;
      auto launched = launch_in_own_group(*path, args, host_environment(), ec, capture ? write_end.get() : -1);
      // The host's own copy has to go before reading starts, or the pipe would never report its
      // end and each captured run would last until the deadline.
      write_end.close();
      if (ec) {
        BOOST_LOG(warning_log) << "Sonobus: unable to run " << program << " (" << ec.message() << ").";
        return outcome;
      }
      // From here on the wait below owns the process.
      const pid_t pid = launched.child.id();
      const pid_t group = launched.group.native_handle();
      // Boost handles that still own a running process terminate it when destroyed, so the ids are
      // read first and the handles then let go.
      launched.child.detach();
      launched.group.detach();

      bool closed_in_time = true;
      if (capture) {
        closed_in_time = read_until_closed(read_end.get(), deadline, outcome.output);
      }
      if (closed_in_time) {
        auto waited = wait_until(program, pid, deadline);
        if (waited.how != ending::timed_out) {
          // wait_until returns a new outcome without text, so the output read before is moved into
          // it.
          waited.output = std::move(outcome.output);
          return waited;
        }
      }
      BOOST_LOG(warning_log) << "Sonobus: " << program << " did not finish within " << command_time_limit().count()
                             << " ms; stopped it.";
      kill_group_and_reap(pid, group);
      outcome.how = ending::timed_out;
      outcome.output.clear();
      return outcome;
    }

  }  // namespace

  std::chrono::milliseconds command_time_limit() {
    return std::chrono::milliseconds {time_limit_ms.load()};
  }

  void set_command_time_limit(std::chrono::milliseconds limit) {
    time_limit_ms.store(limit.count());
  }

  // A program that succeeds without printing gives an empty string, which is distinct from
  // nothing.
  std::optional<std::string> run_command_output(const std::string &program, const std::vector<std::string> &args) {
    auto outcome = run_bounded(program, args, true);
    if (!outcome.succeeded()) {
      return std::nullopt;
    }
    return trim_blanks(outcome.output);
  }

  // Without capture the output goes to /dev/null, so a full pipe cannot stall the program and the
  // wait ends with the program itself.
  bool run_command_status(const std::string &program, const std::vector<std::string> &args) {
    return run_bounded(program, args, false).succeeded();
  }

  namespace audio {
    std::optional<std::string> run_pactl(const std::vector<std::string> &args) {
      return run_command_output("pactl", args);
    }
  }  // namespace audio

}  // namespace sonobus
