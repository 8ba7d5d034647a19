// The sign-ins the gateway learnt from the host's replies: they expire with
// the lifetime the host gave, an account's fifth replaces its oldest, and
// the list never holds more than the host's own table.
#include "main/known_signins.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using quillmere::known_signins;

namespace {
  const known_signins::clock::time_point t0 {};

  std::string token_of(const std::string &account, int n) {
    auto text = account + "-" + std::to_string(n);
    return text + std::string(64 - text.size(), '0');
  }
}  // namespace

TEST(KnownSignins, ExpireWithTheHostsLifetime) {
  known_signins signins;
  signins.remember(token_of("alice", 1), "alice", 900s, t0);
  EXPECT_TRUE(signins.known(token_of("alice", 1), t0 + 899s));
  EXPECT_FALSE(signins.known(token_of("alice", 1), t0 + 900s));
  EXPECT_FALSE(signins.known(token_of("alice", 2), t0));
  signins.forget(token_of("alice", 1));
  EXPECT_FALSE(signins.known(token_of("alice", 1), t0));
}

TEST(KnownSignins, AnAccountsNewSignInReplacesItsOldest) {
  known_signins signins;
  for (int n = 0; n < 10; ++n) {
    signins.remember(token_of("bob", n), "bob", 900s, t0 + n * 1s);
  }
  signins.remember(token_of("alice", 0), "alice", 900s, t0 + 20s);
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(signins.known(token_of("bob", n), t0 + 21s), n >= 6) << n;
  }
  EXPECT_TRUE(signins.known(token_of("alice", 0), t0 + 21s));
  EXPECT_EQ(signins.size(), 5U);
}

TEST(KnownSignins, NeverMoreThanTheHostKeeps) {
  known_signins signins;
  for (std::size_t n = 0; n < quillmere::known_signin_limit + 5; ++n) {
    signins.remember(token_of("user" + std::to_string(n), 0), "user" + std::to_string(n), 900s, t0 + n * 1s);
  }
  EXPECT_EQ(signins.size(), quillmere::known_signin_limit);
  EXPECT_FALSE(signins.known(token_of("user0", 0), t0 + 100s)) << "the one that expires first went";
  EXPECT_TRUE(signins.known(token_of("user68", 0), t0 + 100s));
}
