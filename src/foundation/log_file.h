#pragma once
// The host's log file on disk: emptied when opened, bounded by turning it
// into "<path>.1" once it is full, and written again after a failed write
// (a full disk) as soon as the disk takes lines again.

#include <cstdint>
#include <string>
#include <string_view>

namespace logging {

  // Largest size of the log file before its lines move to "<path>.1".
  inline constexpr std::uint64_t log_file_limit = 8 * 1024 * 1024;

  class log_file {
  public:
    // Empties the file at `path` (creating it) and removes an old "<path>.1":
    // the log holds this run's lines only. A file that cannot be opened
    // leaves the log file off.
    log_file(std::string path, std::uint64_t limit);
    ~log_file();
    log_file(const log_file &) = delete;
    log_file &operator=(const log_file &) = delete;

    bool is_open() const { return fd_ >= 0; }

    // One line; a line break is added unless it ends with one. A line that
    // would take the file past its limit moves the file's lines to
    // "<path>.1" (replacing the one before) and starts the file anew with
    // that line. Where the file system makes hard links the log file is
    // there, and not empty, throughout; elsewhere it is missing for a
    // moment. A log file removed meanwhile is back under its name. A line
    // the disk does not take is dropped; the next one is tried again.
    void write_line(std::string_view line);

  private:
    // The full file becomes "<path>.1" and a new one holding `first_text`
    // takes its name; false, with the file as it was, when that fails.
    bool turn_over(std::string_view first_text);
    // The new file of a turnover, written, takes the log's name; false
    // when it cannot.
    bool put_fresh_file_in_place();

    std::string path_;
    std::uint64_t limit_;
    std::string older_path_;  // "<path>.1"
    std::string fresh_path_;  // the new file of a turnover, until it takes the log's name
    std::string older_link_;  // the full file's second name, until it becomes "<path>.1"
    int fd_ = -1;
    std::uint64_t size_ = 0;
    // The last line went out only in part: the next starts on a line of its own.
    bool line_open_ = false;
  };

}  // namespace logging
