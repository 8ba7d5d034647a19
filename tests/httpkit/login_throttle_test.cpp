/*
 * Checks the counting and locking of failed logins per address. Each call gets its time as an
 * argument, so minutes pass without any sleeping and the limits can be tested to the second.
 * record_failure returns true on the failure that starts a lockout, blocked answers for a given
 * moment, and record_success wipes the count. The later tests shrink the table to show what
 * happens when it is full.
 */
#include <httpkit/login_throttle.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using clock_type = httpkit::login_throttle::clock;

namespace {
  // The clock's epoch serves as a fixed start, as only the distances between times matter.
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
  // The tenth failure, at 9 s, starts the lockout, which runs from that failure and not from the
  // first one: 9 + 60 = 69, so the address is blocked at 68 s and free at 69 s.
  EXPECT_TRUE(throttle.record_failure("10.0.0.1", t0 + 9s));
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 10s));
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 68s));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 69s));
  EXPECT_FALSE(throttle.blocked("10.0.0.2", t0 + 10s)) << "another address is never affected";
  EXPECT_FALSE(throttle.record_failure("10.0.0.1", t0 + 70s)) << "a fresh count after the lockout";
}

TEST(LoginThrottle, FailuresSpreadBeyondTheWindowNeverLock) {
  httpkit::login_throttle throttle;
  // At 7 s apart, a span of 60 s holds at most nine failures (0, 7, ... 56), one short of the
  // limit.
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(throttle.record_failure("10.0.0.1", t0 + i * 7s));
  }
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 210s));
}

TEST(LoginThrottle, ASuccessClearsTheCount) {
  httpkit::login_throttle throttle;
  fail_times(throttle, "10.0.0.1", 9, t0);
  throttle.record_success("10.0.0.1");
  // Eighteen failures within about a second, but never ten since the last success.
  fail_times(throttle, "10.0.0.1", 9, t0 + 1s);
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 2s));
}

TEST(LoginThrottle, AnIPv6Address64IsOneAddress) {
  httpkit::login_throttle throttle;
  // Ten different hosts with one failure each. They share the first 64 bits, so together they
  // reach the limit and lock out hosts that never tried.
  for (int i = 0; i < 10; ++i) {
    throttle.record_failure("2001:db8:1:2::" + std::to_string(i + 1), t0);
  }
  EXPECT_TRUE(throttle.blocked("2001:db8:1:2:ffff::1", t0 + 1s));
  EXPECT_FALSE(throttle.blocked("2001:db8:1:3::1", t0 + 1s));
  throttle.record_success("2001:db8:1:2::99");
  EXPECT_FALSE(throttle.blocked("2001:db8:1:2::1", t0 + 1s)) << "a success clears the whole /64";
}

TEST(LoginThrottle, TheTableStaysBoundedWithoutForgettingALockout) {
  // Ten failures, two spans of 60 s, and room for eight addresses.
  httpkit::login_throttle throttle({10, 60s, 60s, 8});
  fail_times(throttle, "10.0.0.1", 10, t0);
  fail_times(throttle, "10.0.0.2", 9, t0 + 1s);  // counting, not locked
  for (int i = 0; i < 100; ++i) {
    throttle.record_failure("10.1.0." + std::to_string(i), t0 + 2s + i * 1ms);
  }
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 3s)) << "the oldest entry is locked out and stays";
  // With its nine earlier failures still stored, this one would be the tenth and return true.
  // False shows that the entry was dropped and the count began again.
  EXPECT_FALSE(throttle.record_failure("10.0.0.2", t0 + 3s)) << "the oldest unlocked one made room";
  EXPECT_TRUE(throttle.blocked("10.0.0.1", t0 + 59s));
  EXPECT_FALSE(throttle.blocked("10.0.0.1", t0 + 60s));
}

TEST(LoginThrottle, ATableOfLockoutsRefusesNewAddresses) {
  httpkit::login_throttle throttle({10, 60s, 60s, 4});
  // The lockouts start one second apart and so end at 60, 61, 62 and 63 s. That is why the last
  // address is still blocked at 61 s, when the first place has already been reused.
  for (int i = 0; i < 4; ++i) {
    fail_times(throttle, "10.0.0." + std::to_string(i), 10, t0 + i * 1s);
  }
  EXPECT_TRUE(throttle.blocked("10.9.9.9", t0 + 10s)) << "its failures could not be counted";
  EXPECT_FALSE(throttle.record_failure("10.9.9.9", t0 + 10s));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(throttle.blocked("10.0.0." + std::to_string(i), t0 + 10s)) << i;
  }
  // The first lockout ends at 60 s: its place is free again.
  EXPECT_FALSE(throttle.blocked("10.9.9.9", t0 + 60s));
  fail_times(throttle, "10.9.9.9", 10, t0 + 60s);
  EXPECT_TRUE(throttle.blocked("10.9.9.9", t0 + 61s));
  EXPECT_TRUE(throttle.blocked("10.0.0.3", t0 + 61s));
}

TEST(LoginThrottle, StrangersFillingTheTableNeverLockOutThisMachine) {
  httpkit::login_throttle throttle({10, 60s, 60s, 4});
  for (int i = 0; i < 4; ++i) {
    fail_times(throttle, "2001:db8:0:" + std::to_string(i) + "::1", 10, t0);
  }
  ASSERT_TRUE(throttle.blocked("10.9.9.9", t0 + 1s)) << "the strangers' table is full of lockouts";
  // Loopback addresses are counted in a table of their own, so a full table of strangers doesn't
  // refuse them.
  for (const auto *own : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.0.9.9"}) {
    EXPECT_FALSE(throttle.blocked(own, t0 + 1s)) << own;
  }
  // Still locked out by its own failures, and those of other loopback addresses fill only their own table.
  fail_times(throttle, "::ffff:127.0.0.1", 10, t0 + 2s);
  // The IPv4-mapped form and the plain form count as one address, whereas "::1" is a separate one.
  EXPECT_TRUE(throttle.blocked("127.0.0.1", t0 + 3s));
  EXPECT_FALSE(throttle.blocked("::1", t0 + 3s));
  for (int i = 0; i < 3; ++i) {
    fail_times(throttle, "127.1.0." + std::to_string(i), 10, t0 + 4s);
  }
  EXPECT_TRUE(throttle.blocked("127.2.0.1", t0 + 5s)) << "a full loopback table refuses a new loopback address";
  EXPECT_TRUE(throttle.blocked("2001:db8:0:9::1", t0 + 5s));
}
