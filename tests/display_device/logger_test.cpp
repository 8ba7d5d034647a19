#include "display_device/logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

using display_device::Logger;
using level = Logger::LogLevel;

namespace {

  struct received {
    std::mutex mutex;
    std::vector<std::pair<level, std::string>> messages;
  };

  // The logger is process-wide: every test leaves it as a fresh one is.
  class DisplayDeviceLogger: public testing::Test {
  protected:
    void TearDown() override {
      Logger::instance().changeLevel(level::info);
      Logger::instance().installCallback({});
    }

    std::shared_ptr<received> capture() {
      auto sink = std::make_shared<received>();
      Logger::instance().installCallback([sink](level l, const std::string &text) {
        std::lock_guard lock {sink->mutex};
        sink->messages.emplace_back(l, text);
      });
      return sink;
    }
  };

  const std::vector<level> all_levels {level::verbose, level::debug, level::info, level::warning, level::error, level::fatal};

  void emit_each_level() {
    DD_LOG(verbose) << "verbose";
    DD_LOG(debug) << "debug";
    DD_LOG(info) << "info";
    DD_LOG(warning) << "warning";
    DD_LOG(error) << "error";
    DD_LOG(fatal) << "fatal";
  }

}  // namespace

TEST_F(DisplayDeviceLogger, AFreshLoggerWritesInfoAndAbove) {
  auto sink = capture();
  emit_each_level();
  std::vector<std::string> texts;
  for (const auto &[l, text] : sink->messages) {
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string> {"info", "warning", "error", "fatal"}));
}

TEST_F(DisplayDeviceLogger, MinimumLevelFiltersEveryLevel) {
  for (auto minimum : all_levels) {
    Logger::instance().changeLevel(minimum);
    auto sink = capture();
    emit_each_level();
    std::vector<level> expected;
    for (auto l : all_levels) {
      EXPECT_EQ(Logger::instance().isLevelEnabled(l), l >= minimum);
      if (l >= minimum) {
        expected.push_back(l);
      }
    }
    std::vector<level> got;
    for (const auto &[l, text] : sink->messages) {
      got.push_back(l);
    }
    EXPECT_EQ(got, expected) << "minimum " << static_cast<int>(minimum);
  }
}

TEST_F(DisplayDeviceLogger, OwnLinesHaveTimeAndNineCharacterLabels) {
  Logger::instance().changeLevel(level::verbose);
  testing::internal::CaptureStdout();
  DD_LOG(warning) << "EDID checksum verification failed.";
  DD_LOG(verbose) << "two\nlines";
  DD_LOG(error);  // nothing inserted still gives a line
  emit_each_level();
  const auto out = testing::internal::GetCapturedStdout();

  const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  const std::regex expected {
    stamp + "WARNING: EDID checksum verification failed\\.\n" +
    stamp + "VERBOSE: two\nlines\n" +
    stamp + "ERROR:   \n" +
    stamp + "VERBOSE: verbose\n" + stamp + "DEBUG:   debug\n" + stamp + "INFO:    info\n" +
    stamp + "WARNING: warning\n" + stamp + "ERROR:   error\n" + stamp + "FATAL:   fatal\n"};
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(DisplayDeviceLogger, ACallbackReplacesTheOwnOutputUntilRemoved) {
  auto sink = capture();
  testing::internal::CaptureStdout();
  DD_LOG(warning) << "to the callback " << 42;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(sink->messages.size(), 1u);
  EXPECT_EQ(sink->messages[0], std::make_pair(level::warning, std::string {"to the callback 42"}));

  Logger::instance().installCallback({});
  testing::internal::CaptureStdout();
  DD_LOG(info) << "back on stdout";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("INFO:    back on stdout\n"), std::string::npos);
  EXPECT_EQ(sink->messages.size(), 1u);
}

TEST_F(DisplayDeviceLogger, LinesFromManyThreadsNeverInterleave) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t]() {
      for (int i = 0; i < 200; ++i) {
        DD_LOG(info) << "thread " << t << " message " << i << " with some padding to make lines long";
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  std::istringstream lines {testing::internal::GetCapturedStdout()};
  const std::regex shape {R"(\[[^\]]+\] INFO:    thread \d message \d+ with some padding to make lines long)"};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, 800);
}
