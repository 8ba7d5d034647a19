#pragma once
// The Linux clipboard back-end: one run of the helper program
// "veltrane-clipboard" per paste. The helper gets the text on a socket as
// its standard input (the host shuts writing down after the last byte) and
// answers one line on its standard output: "READY <gesture>\n" once the text
// is on the clipboard, "UNSUPPORTED\n" when it cannot serve the desktop.
// It then keeps running to hold the clipboard; a newer helper's answer sends
// it into retirement, which ends with SIGKILL after 12 s.

#include "transfer/clipboard_backend.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipboard {

  // One spawned helper and the host's ends of its standard input and output.
  struct helper_process {
    pid_t pid = -1;   // -1 before the spawn and once it is known to have ended
    int input = -1;   // the host's end of the socket pair
    int status = -1;  // the read end of the status pipe
    helper_process() = default;
    helper_process(const helper_process &) = delete;
    helper_process &operator=(const helper_process &) = delete;
    // Closes what is open; a helper still running gets SIGKILL and is waited
    // for (5 ms steps, 500 ms at most).
    ~helper_process();
    // Reaps without blocking; true (and pid -1) once the process is gone.
    bool ended();
  };

  // The helper beside the executable, else in "../libexec/veltrane/" from
  // it: the first regular file the host may execute, the path as joined.
  std::optional<std::string> find_helper_program(const std::string &executable_path);

  class linux_backend: public backend {
  public:
    using clock_function = std::function<std::chrono::steady_clock::time_point()>;
    using locate_function = std::function<std::optional<std::string>()>;

    static constexpr auto answer_time = std::chrono::milliseconds(2500);
    static constexpr auto retirement_time = std::chrono::seconds(12);
    static constexpr std::size_t retiring_limit = 3;  // a paste is refused beyond this many
    static constexpr std::size_t status_line_limit = 64;

    // Tests give their own clock and helper; the host's back-end reads the
    // monotonic clock and looks beside its own executable.
    explicit linux_backend(clock_function now = nullptr, locate_function locate = nullptr);
    ~linux_backend() override;

    std::uint32_t offer_text(std::string_view text, const std::function<bool()> &cancelled) override;
    void stop_all() override;
    void reap() override;

    // For tests: the helper that answered last, and the retiring ones.
    pid_t current_pid() const { return current_ ? current_->pid : -1; }
    std::vector<pid_t> retiring_pids() const;

  private:
    struct retiring_helper {
      std::unique_ptr<helper_process> helper;
      std::chrono::steady_clock::time_point deadline;
    };

    std::uint32_t await_answer(helper_process &helper, std::string_view text, const std::function<bool()> &cancelled);

    clock_function now_;
    locate_function locate_;
    std::unique_ptr<helper_process> current_;
    std::vector<retiring_helper> retiring_;
  };

}  // namespace clipboard
