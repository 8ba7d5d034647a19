#include "display_device/logging.h"
#include "foundation/logging.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

using display_device::Logger;

namespace {

  class LibraryLogBridge: public testing::Test {
  protected:
    void TearDown() override {
      Logger::instance().changeLevel(Logger::LogLevel::info);
      Logger::instance().installCallback({});
    }
  };

}  // namespace

TEST_F(LibraryLogBridge, LibraryMessagesReachTheHostLogAtTheSameLevel) {
  logging::setup_libdisplaydevice_logging(0);
  log_capture log;
  DD_LOG(verbose) << "v";
  DD_LOG(info) << "i";
  DD_LOG(fatal) << "f\nsecond line";
  Logger::instance().emit(static_cast<Logger::LogLevel>(6), "beyond fatal");
  EXPECT_EQ(log.text(), "Verbose: v\nInfo: i\nFatal: f\nsecond line\n");
}

TEST_F(LibraryLogBridge, TheLibraryLevelFollowsTheHostMinimumClamped) {
  struct level_case {
    int host_minimum;
    Logger::LogLevel first_enabled;
  };
  for (const auto &c : std::vector<level_case> {{-4, Logger::LogLevel::verbose}, {3, Logger::LogLevel::warning}, {9, Logger::LogLevel::fatal}}) {
    logging::setup_libdisplaydevice_logging(c.host_minimum);
    EXPECT_TRUE(Logger::instance().isLevelEnabled(c.first_enabled)) << c.host_minimum;
    if (c.first_enabled != Logger::LogLevel::verbose) {
      const auto below = static_cast<Logger::LogLevel>(static_cast<int>(c.first_enabled) - 1);
      EXPECT_FALSE(Logger::instance().isLevelEnabled(below)) << c.host_minimum;
    }
  }
}

TEST_F(LibraryLogBridge, ConfiguringTheHostLogInstallsTheBridge) {
  log_capture log;
  auto guard = logging::configure_logging(4, "/dev/null");
  DD_LOG(warning) << "below the host minimum";
  DD_LOG(error) << "forwarded";
  guard.reset();
  EXPECT_EQ(log.text(), "Error: forwarded\n");
}
