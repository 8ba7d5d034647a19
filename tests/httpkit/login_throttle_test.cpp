#include <httpkit/login_throttle.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using clock_type = httpkit::login_throttle::clock;

namespace {
  const clock_type::time_point t0 {};

  void fail_times(httpkit::login_throttle &throttle, const std::string &address, int count, clock_type::time_point at) {
    for (int i = 0; i < count; ++i) {
      throttle.record_failure(address, at);
    }
  }
}  // namespace

TEST(LoginThrottle, TenFailuresWithinAMinuteLockTheAddressForAMinute) {
  httpkit::login_throttle throttle;
  for (int i = 0; i < 9; ++i) {
    EXPECT_FALSE(throttle.record_failure("10.0.0.1", t0 + i * 1s));
  }
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 9s));
  EXPECT_TRUE(throttle.record_failure("10.0.0.1", t0 + 9s));
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 10s));
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 68s));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 69s));
  EXPECT_FALSE(throttle.blocked("10.0.0.2", t0 + 10s)) << "another address is never affected";
  EXPECT_FALSE(throttle.record_failure("10.0.0.1", t0 + 70s)) << "a fresh count after the lockout";
}

TEST(LoginThrottle, FailuresSpreadBeyondTheWindowNeverLock) {
  httpkit::login_throttle throttle;
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(throttle.record_failure("10.0.0.1", t0 + i * 7s));
  }
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 210s));
}

TEST(LoginThrottle, ASuccessClearsTheCount) {
  httpkit::login_throttle throttle;
  fail_times(throttle, "10.0.0.1", 9, t0);
  throttle.record_success("10.0.0.1");
  fail_times(throttle, "10.0.0.1", 9, t0 + 1s);
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 2s));
}

TEST(LoginThrottle, TheTableStaysBounded) {
  httpkit::login_throttle throttle({10, 60s, 60s, 8});
  fail_times(throttle, "locked", 10, t0);
  for (int i = 0; i < 100; ++i) {
    throttle.record_failure("addr" + std::to_string(i), t0 + 1s + i * 1ms);
  }
  EXPECT_FALSE(throttle.blocked("locked", t0 + 2s)) << "the oldest entry was dropped to make room";
}
