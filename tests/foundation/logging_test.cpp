#include "foundation/logging.h"

#include "foundation/log_record_queue.h"

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

  // Puts `fd` in the place of standard output while alive: the log writes
  // to the descriptor itself.
  class stdout_replaced {
  public:
    explicit stdout_replaced(int fd): saved_(::dup(STDOUT_FILENO)) {
      std::fflush(stdout);
      ::dup2(fd, STDOUT_FILENO);
    }
    ~stdout_replaced() { give_back(); }
    stdout_replaced(const stdout_replaced &) = delete;
    stdout_replaced &operator=(const stdout_replaced &) = delete;

    void give_back() {
      if (saved_ >= 0) {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
      }
    }

  private:
    int saved_;
  };

  // Standard output into a file while alive, so that the log's console lines can be read.
  class captured_stdout {
  public:
    captured_stdout(): path_(temp_file("stdout")), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
                       swap_(fd_) {}
    ~captured_stdout() {
      swap_.give_back();
      // The test's own messages went into the file with the log's lines.
      if (::testing::Test::HasFailure()) {
        std::fputs(text().c_str(), stdout);
      }
      ::close(fd_);
      std::filesystem::remove(path_);
    }
    std::string text() const {
      std::ifstream in(path_);
      return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    static std::filesystem::path temp_file(const char *name) {
      return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".txt");
    }

    std::filesystem::path path_;
    int fd_;
    stdout_replaced swap_;
  };

  // Standard output as a pipe that nobody reads until `resume`, as a
  // console paused with Ctrl-S; `give_back` returns all it got.
  class stalled_stdout {
  public:
    stalled_stdout(): pipe_(make_pipe()), swap_(pipe_[1]) { ::close(pipe_[1]); }
    ~stalled_stdout() { give_back(); }

    void resume() {
      if (!reader_.joinable()) {
        reader_ = std::thread([this] {
          char chunk[65536];
          for (;;) {
            const auto n = ::read(pipe_[0], chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) {
              continue;
            }
            if (n <= 0) {
              return;
            }
            text_.append(chunk, static_cast<std::size_t>(n));
          }
        });
      }
    }

    // Read to the end: the log may still finish a write it began.
    std::string give_back() {
      swap_.give_back();
      resume();
      reader_.join();
      if (pipe_[0] >= 0) {
        ::close(pipe_[0]);
        pipe_[0] = -1;
      }
      return text_;
    }

  private:
    static std::array<int, 2> make_pipe() {
      std::array<int, 2> fds {-1, -1};
      EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
      return fds;
    }

    std::array<int, 2> pipe_;
    stdout_replaced swap_;
    std::thread reader_;
    std::string text_;
  };

  std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path temp_log(const char *name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".log");
  }

  const std::regex line_shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: (Verbose|Debug|Info|Warning|Error|Fatal): .*)");

}  // namespace

TEST(Logging, LinesHaveTheFormatAndReachBothStreams) {
  auto path = temp_log("format");
  captured_stdout out;
  {
    auto guard = logging::configure_logging(2, path.string());
    BOOST_LOG(info_log) << "hello " << logging::wrap_in_brackets("x");
    BOOST_LOG(fatal_log) << "bye";
  }
  for (const auto &text : {out.text(), read_file(path)}) {
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
      all.push_back(line);
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0].find("]: Info: hello [x]"), std::string::npos);
    EXPECT_NE(all[1].find("]: Fatal: bye"), std::string::npos);
  }
  std::filesystem::remove(path);
}

// The crash handler appends its lines through a descriptor of its own while
// the sink may still be writing: neither may write over the other.
TEST(Logging, LinesAppendedBesideTheSinkAreKept) {
  auto path = temp_log("beside");
  captured_stdout out;
  {
    auto guard = logging::configure_logging(2, path.string());
    BOOST_LOG(info_log) << "before";
    logging::flush_sink();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string beside = "written beside the sink\n";
    ASSERT_EQ(::write(fd, beside.data(), beside.size()), static_cast<ssize_t>(beside.size()));
    ::close(fd);
    BOOST_LOG(info_log) << "after";
  }
  const auto text = read_file(path);
  const auto before = text.find("]: Info: before\n");
  const auto beside = text.find("written beside the sink\n");
  const auto after = text.find("]: Info: after\n");
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_NE(beside, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(before, beside);
  EXPECT_LT(beside, after);
  std::filesystem::remove(path);
}

TEST(Logging, RecordsBelowTheMinimumAreDropped) {
  captured_stdout out;
  {
    auto guard = logging::configure_logging(2, "/nonexistent-dir/veltrane.log");
    BOOST_LOG(verbose_log) << "v";
    BOOST_LOG(debug_log) << "d";
    BOOST_LOG(info_log) << "i";
    BOOST_LOG(warning_log) << "w";
  }
  auto text = out.text();
  EXPECT_EQ(text.find("Verbose: "), std::string::npos);
  EXPECT_EQ(text.find("Debug: "), std::string::npos);
  EXPECT_NE(text.find("Info: i"), std::string::npos) << "an unwritable log file must not silence stdout";
  EXPECT_NE(text.find("Warning: w"), std::string::npos);
}

TEST(Logging, TrailingLineBreakIsNotDoubledAndStopDrainsTheQueue) {
  captured_stdout out;
  auto guard = logging::configure_logging(0, "");
  for (int i = 0; i < 500; ++i) {
    BOOST_LOG(info_log) << "line " << i << (i % 2 ? "\n" : "");
  }
  guard.reset();
  auto text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_NE(text.find("line 499"), std::string::npos);
  // With no sink left, Boost.Log's own default sink takes the record, in its own format.
  BOOST_LOG(info_log) << "after stop";
  EXPECT_EQ(out.text().find("Info: after stop"), std::string::npos);
}

TEST(Logging, FfmpegLevelsMapOntoHostLevels) {
  struct row {
    int ffmpeg_level;
    const char *label;
  };
  const row rows[] {
    {AV_LOG_ERROR, "Error: "},
    {AV_LOG_WARNING, "Warning: "},
    {AV_LOG_INFO, "Info: "},
    {AV_LOG_VERBOSE, "Debug: "},
    {AV_LOG_DEBUG, "Verbose: "},
  };
  for (const auto &r : rows) {
    captured_stdout out;
    {
      auto guard = logging::configure_logging(0, "/nonexistent-dir/veltrane.log");
      av_log(nullptr, r.ffmpeg_level, "from ffmpeg %d\n", r.ffmpeg_level);
    }
    EXPECT_NE(out.text().find(std::string(r.label) + "from ffmpeg " + std::to_string(r.ffmpeg_level)), std::string::npos)
      << out.text();
  }

  captured_stdout quiet;
  {
    auto guard = logging::configure_logging(2, "/nonexistent-dir/veltrane.log");
    av_log(nullptr, AV_LOG_ERROR, "silenced\n");
  }
  EXPECT_EQ(quiet.text().find("silenced"), std::string::npos);
}

TEST(Logging, FfmpegLinePrefixIsKeptPerThread) {
  // FFmpeg names the context at the start of each line only; a thread that
  // left a line open must not take the prefix from another thread's line.
  static const AVClass probe_class = [] {
    AVClass named {};
    named.class_name = "probe";
    named.item_name = av_default_item_name;
    named.version = LIBAVUTIL_VERSION_INT;
    return named;
  }();
  struct {
    const AVClass *av_class = &probe_class;
  } context;
  captured_stdout out;
  {
    auto guard = logging::configure_logging(0, "/nonexistent-dir/veltrane.log");
    std::thread([&] { av_log(&context, AV_LOG_ERROR, "a line left open "); }).join();
    std::thread([&] { av_log(&context, AV_LOG_ERROR, "a whole line\n"); }).join();
  }
  EXPECT_TRUE(std::regex_search(out.text(), std::regex(R"(Error: \[probe @ 0x[0-9a-f]+\] a whole line)"))) << out.text();
}

TEST(Logging, LevelLabelsAndBrackets) {
  EXPECT_EQ(logging::level_label(0), "Verbose: ");
  EXPECT_EQ(logging::level_label(5), "Fatal: ");
  EXPECT_EQ(logging::level_label(6), "");
  EXPECT_EQ(logging::level_label(-1), "");
  EXPECT_EQ(logging::wrap_in_brackets(std::wstring_view(L"w")), L"[w]");
}

TEST(Logging, PeerTextIsClippedAtACharacterBoundary) {
  const std::string limit(logging::peer_text_limit, 'a');
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
  struct row {
    std::string text, clipped;
    std::size_t whole_size = 0;  // the text's own when 0; larger when only its start is at hand
  };
  const row rows[] {
    {"", ""},
    {limit, limit},
    {limit + "b", limit + "... (cut from 129 bytes)"},
    {std::string(60000, 'x'), std::string(128, 'x') + "... (cut from 60000 bytes)"},
    // A character across the limit is left out whole.
    {limit.substr(1) + e_acute, limit.substr(1) + "... (cut from 129 bytes)"},
    {limit.substr(2) + euro + "z", limit.substr(2) + "... (cut from 130 bytes)"},
    {limit.substr(1) + euro, limit.substr(1) + "... (cut from 130 bytes)"},
    // Bytes that are no UTF-8 are cut close to the limit all the same.
    {std::string(200, '\x80'), std::string(125, '\x80') + "... (cut from 200 bytes)"},
    // No line of the peer's own: control bytes are shown, not written.
    {"a\r\n[2026-01-01 00:00:00.000]: Info: forged", "a\\x0d\\x0a[2026-01-01 00:00:00.000]: Info: forged"},
    {std::string("\0\t\x1b\x7f", 4), "\\x00\\x09\\x1b\\x7f"},
    // Only the start of a longer text: marked with the whole length.
    {"start", "start... (cut from 5000 bytes)", 5000},
    {limit + "b", limit + "... (cut from 4000 bytes)", 4000},
  };
  for (const auto &r : rows) {
    const auto clipped = r.whole_size ? logging::clip_peer_text(r.text, r.whole_size) : logging::clip_peer_text(r.text);
    EXPECT_EQ(clipped, r.clipped) << r.text.size();
  }
}

TEST(Logging, PeriodicLoggerReportsTheSamplesBeforeTheTrigger) {
  captured_stdout out;
  auto guard = logging::configure_logging(0, "/nonexistent-dir/veltrane.log");
  logging::min_max_avg_periodic_logger<double> stats(debug_log, "Frame capture", "ms", std::chrono::seconds(0));
  stats.collect_and_log(1.0);
  stats.collect_and_log(3.0);  // period of one sample is over: reports 1/1/1
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stats.collect_and_log(5.0);  // reports 3/3/3
  guard.reset();
  auto text = out.text();
  EXPECT_NE(text.find("Debug: Frame capture (min/max/avg): 1.00ms/1.00ms/1.00ms"), std::string::npos) << text;
  EXPECT_NE(text.find("Frame capture (min/max/avg): 3.00ms/3.00ms/3.00ms"), std::string::npos) << text;

  logging::min_max_avg_periodic_logger<double> off(debug_log, "Off", "ms", std::chrono::seconds(0), false);
  EXPECT_FALSE(off.enabled());
}

namespace {

  // Walks lines "... line <n>" that a test logged for n = 0, 1, ...: each
  // must come in order, save where a note matching `gap` tells how many are
  // missing right there. Answers the number reached and the notes seen.
  struct walked {
    long long reached = 0;
    int notes = 0;
  };

  walked walk_numbered_lines(const std::string &text, const std::regex &gap) {
    static const std::regex numbered(R"(.*\]: Info: line (\d+)( x+)?)");
    walked result;
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
      if (std::regex_match(line, match, numbered)) {
        EXPECT_EQ(std::stoll(match[1]), result.reached) << line;
        result.reached = std::stoll(match[1]) + 1;
      }
      else if (std::regex_match(line, match, gap)) {
        EXPECT_GT(std::stoll(match[1]), 0) << line;
        result.reached += std::stoll(match[1]);
        ++result.notes;
      }
      else {
        ADD_FAILURE() << "unexpected line: " << line;
      }
    }
    return result;
  }

  // Long enough that a few thousand lines overfill the console's backlog.
  const std::string padding(120, 'x');

}  // namespace

TEST(Logging, AConsoleThatFellBehindIsToldHowManyLinesItMissed) {
  auto path = temp_log("behind");
  // Fewer than the record queue holds, so that the file gets every line
  // however far the logging thread runs ahead.
  constexpr long long total = 10000;
  static_assert(total < static_cast<long long>(logging::record_queue_limit));
  std::string console;
  {
    stalled_stdout out;
    auto guard = logging::configure_logging(2, path.string());
    for (long long i = 0; i < total; ++i) {
      BOOST_LOG(info_log) << "line " << i << " " << padding;
    }
    // Every line is in the file and has been offered to the stalled console,
    // however slowly the logging thread ran.
    logging::flush_sink();
    out.resume();
    // Each flush waits a while for the console; a loaded machine may need several.
    for (int wait = 0; wait < 15; ++wait) {
      logging::flush_sink();
    }
    guard.reset();
    console = out.give_back();
  }
  const std::regex not_shown(R"(.*\]: Warning: \[(\d+)\] log lines were not shown here: standard output fell behind; )"
                             R"(the log file \[.*behind-\d+\.log\] has them)");
  const auto shown = walk_numbered_lines(console, not_shown);
  EXPECT_GE(shown.notes, 1) << "the console was never told of a gap";
  EXPECT_EQ(shown.reached, total);
  const auto filed = walk_numbered_lines(read_file(path), std::regex("no gap in the file"));
  EXPECT_EQ(filed.notes, 0);
  EXPECT_EQ(filed.reached, total);
  std::filesystem::remove(path);
}

TEST(Logging, StoppingDoesNotWaitOnAConsoleThatTakesNothing) {
  auto path = temp_log("paused");
  constexpr long long total = 5000;
  stalled_stdout out;
  auto guard = logging::configure_logging(2, path.string());
  for (long long i = 0; i < total; ++i) {
    BOOST_LOG(info_log) << "line " << i << " " << padding;
  }
  const auto started = std::chrono::steady_clock::now();
  guard.reset();
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
  out.give_back();
  // It waits a while for the console, not for ever.
  EXPECT_LT(waited.count(), 30.0);
  const auto filed = walk_numbered_lines(read_file(path), std::regex("no gap in the file"));
  EXPECT_EQ(filed.reached, total) << "stopping left records out of the file";
  std::filesystem::remove(path);
}

namespace {

  // The log's record queue on its own, filled and emptied by the test.
  struct record_queue: logging::detail::dropping_record_queue {
    using dropping_record_queue::enqueue;
    using dropping_record_queue::try_dequeue;
  };

}  // namespace

TEST(Logging, RecordsBeyondTheQueueAreDroppedAndCountedWhereTheyWentMissing) {
  // A record opens only where a sink would take it.
  namespace bl = boost::log;
  auto taker = boost::make_shared<bl::sinks::synchronous_sink<bl::sinks::text_ostream_backend>>();
  bl::core::get()->add_sink(taker);
  record_queue queue;
  constexpr std::uint64_t beyond = 5;
  for (std::uint64_t i = 0; i < logging::record_queue_limit + beyond; ++i) {
    auto record = info_log.open_record();
    ASSERT_TRUE(record);
    queue.enqueue(record.lock());
  }
  bl::core::get()->remove_sink(taker);
  std::vector<std::uint64_t> dropped_after;
  for (bl::record_view record; queue.try_dequeue(record);) {
    dropped_after.push_back(record_queue::dropped_after_taken());
  }
  ASSERT_EQ(dropped_after.size(), logging::record_queue_limit) << "the queue kept more than it holds";
  EXPECT_EQ(dropped_after.back(), beyond) << "the drops are not counted after the last record kept";
  EXPECT_EQ(std::count(dropped_after.begin(), dropped_after.end(), 0u), dropped_after.size() - 1);
}

// A log that is no regular file, here a FIFO, that takes nothing until the
// test reads it (a paused collector) holds up neither the logging nor the
// stop; the lines it had no room for are counted where they went missing.
// One nobody reads yet when the log opens keeps lines for the reader that comes.
TEST(Logging, ALogThatTakesNothingHoldsUpNothingAndSaysWhatItMissed) {
  for (const bool reader_first : {true, false}) {
    SCOPED_TRACE(reader_first ? "read from the start" : "no reader at the start");
    auto path = temp_log("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto open_reader = [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    };
    int reader = reader_first ? open_reader() : -1;
    const auto total = static_cast<long long>(logging::record_queue_limit) * 3;
    std::string filed_text;
    std::chrono::duration<double> took {};
    {
      captured_stdout out;
      const auto started = std::chrono::steady_clock::now();
      auto guard = logging::configure_logging(2, path.string());
      for (long long i = 0; i < total; ++i) {
        BOOST_LOG(info_log) << "line " << i;
      }
      logging::flush_sink();
      took = std::chrono::steady_clock::now() - started;
      if (reader < 0) {
        reader = open_reader();
      }
      ASSERT_GE(reader, 0);
      std::thread drain([&] {
        char chunk[65536];
        for (ssize_t n; (n = ::read(reader, chunk, sizeof(chunk))) != 0;) {
          if (n > 0) {
            filed_text.append(chunk, static_cast<std::size_t>(n));
          }
          else if (errno != EINTR) {
            return;
          }
        }
      });
      guard.reset();
      drain.join();
    }
    ::close(reader);
    EXPECT_LT(took.count(), 30.0) << "the log waited on its reader";
    const std::regex dropped(R"(.*\]: Warning: \[(\d+)\] log lines were dropped here: )"
                             R"(they came faster than the log file took them)");
    const auto filed = walk_numbered_lines(filed_text, dropped);
    EXPECT_GE(filed.notes, 1) << "nothing was dropped";
    EXPECT_EQ(filed.reached, total);
    std::filesystem::remove(path);
  }
}
