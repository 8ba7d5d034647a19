#include "display_device/logging.h"

#include "log_capture.h"

#include <gtest/gtest.h>

using display_device::Logger;
using test_support::log_capture;
using test_support::log_record;

TEST(LibraryLogBridge, LibraryMessagesReachTheHostLogAtTheSameLevel) {
  log_capture log {0};
  DD_LOG(verbose) << "v";
  DD_LOG(info) << "i";
  DD_LOG(fatal) << "f\nsecond line";
  Logger::instance().emit(static_cast<Logger::LogLevel>(6), "beyond fatal");
  EXPECT_EQ(log.take(), (std::vector<log_record> {{"Verbose", "v"}, {"Info", "i"}, {"Fatal", "f\nsecond line"}}));
}

TEST(LibraryLogBridge, TheLibraryLevelFollowsTheHostMinimumClamped) {
  struct level_case {
    int host_minimum;
    Logger::LogLevel first_enabled;
  };
  for (const auto &c : std::vector<level_case> {{-4, Logger::LogLevel::verbose}, {3, Logger::LogLevel::warning}, {9, Logger::LogLevel::fatal}}) {
    log_capture log {c.host_minimum};
    const auto below = static_cast<Logger::LogLevel>(static_cast<int>(c.first_enabled) - 1);
    EXPECT_TRUE(Logger::instance().isLevelEnabled(c.first_enabled)) << c.host_minimum;
    if (c.first_enabled != Logger::LogLevel::verbose) {
      EXPECT_FALSE(Logger::instance().isLevelEnabled(below)) << c.host_minimum;
    }
  }
}
