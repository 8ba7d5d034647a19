#pragma once
// The host's log on disk. A regular file (or one a symbolic link names) is
// emptied when opened, bounded by turning it into "<file>.1" once it is
// full, and written again after a failed write (a full disk) as soon as the
// disk takes lines again. The file that standard output or standard error
// already goes to belongs to whoever redirected it: it is never emptied,
// renamed or removed. Anything else named as the log (a device such as
// /dev/null, a FIFO a collector reads, a terminal) is written as it is, by a
// thread of its own that never holds up the host (log_backlog_writer.h).

#include "foundation/log_backlog_writer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

  // Largest size of the log file before its lines move to "<file>.1".
  inline constexpr std::uint64_t log_file_limit = 8 * 1024 * 1024;

  // The line, in the host's line format and without its line break, that
  // stands where `count` lines of the log are missing.
  std::string dropped_lines_line(std::uint64_t count);

  class log_file {
  public:
    // Opens the log at `path`, creating a regular file where nothing is. A
    // regular file is emptied and an old "<file>.1" removed: the log holds
    // this run's lines only. A FIFO nobody reads yet is opened all the same
    // and keeps lines for its reader. A log that cannot be opened is left
    // off, with the reason in open_error(); so is the file standard output
    // goes to, which the console writes already.
    log_file(std::string path, std::uint64_t limit);
    ~log_file();
    log_file(const log_file &) = delete;
    log_file &operator=(const log_file &) = delete;

    bool is_open() const { return fd_ >= 0 || backlog_; }
    // The errno that kept the log from opening, or 0.
    int open_error() const { return open_error_; }
    // The log is standard output's own file, so it is left to the console.
    bool is_standard_output() const { return !is_open() && open_error_ == 0; }

    // One line; a line break is added unless it ends with one. In a regular
    // file, a line that would take it past its limit moves its lines to
    // "<file>.1" (replacing the one before) and starts it anew with that
    // line. Where the file system makes hard links the file is there, and
    // not empty, throughout; elsewhere it is missing for a moment. A file
    // removed meanwhile is back under its name. Where "<file>.1" cannot be
    // made, the file is emptied in place, keeping its bound, and the new
    // file holds the warning that says so after its first line. A line the
    // disk does not take is dropped; the next one is tried again. A line
    // a log that is no regular file has no room for counts as `lines` lines
    // in the note that says how many are missing (a note that some are).
    void write_line(std::string_view line, std::uint64_t lines = 1);

    // Waits until a log that is no regular file has written the lines it
    // took, at most until `deadline`; whether it has.
    bool drain(std::chrono::steady_clock::time_point deadline);

    // Once a turnover has lost a full file's lines, the warning saying so
    // and why, for the console; then nothing until a turnover has kept them
    // again. The file holds it after every such turnover.
    std::optional<std::string> take_console_warning();

  private:
    // A new file under the log's name (-1 where none could be put there),
    // the bytes of its first line it holds, and the system's reason (an
    // errno) why the full file's lines are not in "<file>.1", or 0.
    struct turnover {
      int fresh = -1;
      std::size_t written = 0;
      int lost = 0;
    };

    // A regular file other than standard error's is emptied and bounded;
    // anything else is written as it is, and what is no regular file by a
    // thread of its own.
    void take_what_was_opened();
    // The full file becomes "<file>.1" and a new one holding `first_text`
    // takes its name; false, with the file as it was, when no new one can.
    bool turn_over(std::string_view first_text);
    turnover new_file_for(std::string_view first_text);
    // The new file of a turnover, `fresh`, written, takes the log's name.
    turnover put_fresh_file_in_place(int fresh);
    void note_lost(int error);
    // `text` (ending in a line break) after the line left open, if any.
    void append(std::string_view text);
    // A regular file, bounded by its turnovers; anything else is written as it is.
    bool bounded() const { return !older_path_.empty(); }

    std::string path_;
    std::uint64_t limit_;
    int fd_ = -1;
    // What writes a log that is no regular file, its descriptor with it.
    std::unique_ptr<backlog_writer> backlog_;
    int open_error_ = 0;
    // The regular file's own name (what a symbolic link at `path_` names),
    // and the names beside it; empty where it has none to turn over by.
    std::string file_path_;
    std::string older_path_;  // "<file>.1", of a regular file only
    std::string fresh_path_;  // the new file of a turnover, until it takes the log's name
    std::string older_link_;  // the full file's second name, until it becomes "<file>.1"
    std::uint64_t size_ = 0;
    // The last line went out only in part: the next starts on a line of its own.
    bool line_open_ = false;
    // Why the last turnover lost the full file's lines, "" once one kept
    // them: the console is told when it stops being "".
    std::string lost_warning_;
    std::optional<std::string> console_warning_;
  };

}  // namespace logging
