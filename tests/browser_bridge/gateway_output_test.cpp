// The gateway's standard error in the host's log: one clipped line of the
// log for each line it writes, without its own time stamp; a flood logged
// only up to a count of lines a second, the rest counted, and read on
// without holding the gateway up; the last line kept for the status.
#include "browser/gateway_output.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

  using namespace std::chrono_literals;

  // The output with the test as its gateway, writing on a copy of the
  // gateway's end; the gateway ends when the test closes it.
  class written_output {
  public:
    written_output(): gateway_end_(::dup(output_.child_end())) { output_.start(); }
    ~written_output() {
      if (gateway_end_ >= 0) {
        ::close(gateway_end_);
      }
    }

    void write(std::string_view bytes) {
      while (!bytes.empty()) {
        const auto wrote = ::write(gateway_end_, bytes.data(), bytes.size());
        ASSERT_GT(wrote, 0);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
      }
    }

    std::string end() {
      ::close(gateway_end_);
      gateway_end_ = -1;
      return output_.last_line(30s);
    }

  private:
    browser::gateway_output output_;
    int gateway_end_;
  };

  std::vector<std::string> helper_lines(const std::string &log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Browser helper: ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

}  // namespace

TEST(GatewayOutput, EachLineBecomesOneClippedLineOfTheLog) {
  const std::string reason = "Unable to load browser TLS identity: open /k.pem: no such file or directory";
  const std::string forged = "forged\\x0d[2026-01-01 00:00:00.000]: Error: x";
  const std::string cut = std::string(128, 'x') + "... (cut from 5000 bytes)";
  const struct {
    std::string written;
    std::vector<std::string> logged;
    std::string last;
  } rows[] {
    {"2026/01/02 03:04:05 " + reason + "\n", {"Info: Browser helper: " + reason}, reason},
    // A line without the time stamp, an empty one, and a last one without its line break.
    {"Browser listener stopped: closed\n\nno line break",
     {"Info: Browser helper: Browser listener stopped: closed", "Info: Browser helper: no line break"}, "no line break"},
    {"forged\r[2026-01-01 00:00:00.000]: Error: x\n", {"Info: Browser helper: " + forged}, forged},
    {"2026/01/02 03:04:05 " + std::string(5000, 'x') + "\n", {"Info: Browser helper: " + cut}, cut},
    {"", {}, ""},
  };
  for (const auto &row : rows) {
    log_capture log;
    written_output output;
    output.write(row.written);
    EXPECT_EQ(output.end(), row.last);
    EXPECT_EQ(helper_lines(log.text()), row.logged);
  }
}

TEST(GatewayOutput, AFloodIsLoggedUpToItsBoundAndCountedBeyond) {
  log_capture log;
  written_output output;
  // Many times what the pipe holds: the writer gets through only because
  // the host reads on.
  constexpr int flood = 2000;
  const std::string line(10000, 'f');
  const auto began = std::chrono::steady_clock::now();
  for (int number = 0; number < flood; ++number) {
    output.write(line + "\n");
  }
  EXPECT_EQ(output.end(), std::string(128, 'f') + "... (cut from 10000 bytes)");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();

  const std::regex counted(R"(Warning: Browser helper: \[(\d+)\] more lines not logged, at most 50 a second are)");
  int logged = 0;
  int dropped = 0;
  for (const auto &seen : helper_lines(log.text())) {
    std::smatch count;
    if (std::regex_match(seen, count, counted)) {
      dropped += std::stoi(count[1]);
    }
    else {
      EXPECT_EQ(seen, "Info: Browser helper: " + std::string(128, 'f') + "... (cut from 10000 bytes)");
      ++logged;
    }
  }
  EXPECT_EQ(logged + dropped, flood);
  EXPECT_LE(logged, static_cast<int>(browser::gateway_lines_per_second) * (seconds + 2));
}
