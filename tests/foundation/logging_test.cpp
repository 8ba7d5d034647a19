#include "foundation/logging.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

  // Redirects std::cout while alive so the sink's standard-output stream can be read.
  class captured_stdout {
  public:
    captured_stdout(): old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~captured_stdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

  private:
    std::stringstream buffer_;
    std::streambuf *old_;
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
  auto guard = logging::configure_logging(0, "/nonexistent-dir/veltrane.log");
  for (int i = 0; i < 500; ++i) {
    BOOST_LOG(info_log) << "line " << i << (i % 2 ? "\n" : "");
  }
  guard.reset();
  BOOST_LOG(info_log) << "after stop";
  auto text = out.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_NE(text.find("line 499"), std::string::npos);
  EXPECT_EQ(text.find("after stop"), std::string::npos);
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
