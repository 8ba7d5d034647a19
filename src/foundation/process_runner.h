#pragma once
// Runs one helper program to its end without a shell: an argument vector,
// "LC_ALL=C", standard input from /dev/null, at most 65536 bytes of output,
// a deadline on the steady clock and a stop token. No child of a run
// outlives it. Also collects ended children that no run is waiting for.

#include "foundation/deadline_mutex.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class ProcessRunner {
public:
  using clock = std::chrono::steady_clock;

  static constexpr std::size_t output_limit = 65536;

  // What a run starts and how. `run` uses the defaults; the VM manager's own
  // tools (qemu-img, the seed builders, sudo, the fixed shell commands) set
  // the rest.
  struct launch {
    std::string program;
    std::vector<std::string> arguments;
    // Look the program up on PATH instead of taking it as a path.
    bool search_path = false;
    // Standard error joins standard output instead of going to /dev/null.
    bool join_stderr = false;
    // "NAME=value" entries that replace inherited ones of the same name.
    std::vector<std::string> environment;
  };

  struct outcome {
    bool started = false;
    // The child exited by itself with status 0 and its output ended, all
    // within the deadline and the output limit.
    bool succeeded = false;
    // What the child wrote before the run ended, whatever the ending; for a
    // run that could not start, the reason.
    std::string output;
  };

  // Present only on success: exactly the bytes of standard output.
  static std::optional<std::string> run(const std::string &program, const std::vector<std::string> &arguments,
                                        std::stop_token stop, clock::time_point deadline);

  // Refuses an empty, relative or NUL-holding program path, NUL bytes in an
  // argument and timeouts outside 1 ms .. 10 s; the deadline keeps a margin
  // of min(100 ms, timeout / 4) for killing and reaping a late child.
  static std::optional<std::string> run_checked(const std::string &program, const std::vector<std::string> &arguments,
                                                std::stop_token stop, std::int64_t timeout_ms);

  // A run that ends unsuccessfully still hands back the output it collected.
  static outcome execute(const launch &what, std::stop_token stop, clock::time_point deadline);

  static bool deadline_passed(const std::stop_token &stop, clock::time_point deadline);

  // What a timeout leaves for killing and reaping a late child:
  // 100 ms from 400 ms on, a quarter (rounded down) below.
  static std::int64_t deadline_margin_ms(std::int64_t timeout_ms) {
    return timeout_ms >= 400 ? 100 : timeout_ms / 4;
  }

  // Never waits for `child_mutex` at its start, so callers on hot paths do
  // not queue behind a spawn.
  static void reap_untracked_children();

  // One spawned child, owned by its run; killing and reaping happen in its
  // destructor on every way out.
  class Child {
  public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    pid_t pid = -1;
    int pidfd = -1;
  };

  // Held while a child is spawned and recorded and while a runner child is
  // reaped and forgotten; a leaf lock.
  static sync_util::deadline_mutex child_mutex;
  // Runner children spawned and not yet reaped; nobody else may reap them.
  static std::vector<pid_t> tracked_children;
  static clock::time_point next_scan_time;
};
