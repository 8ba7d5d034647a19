#pragma once
// Runs checks in a newly started copy of the test program, so that what a
// process decides once is decided by these checks and no earlier test. The
// checks' own objects are gone when they return, before the copy exits.

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support {

  template <class Checks>
  void in_fresh_process(Checks checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        checks();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }

}  // namespace test_support
