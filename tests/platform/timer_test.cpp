#include "platform/timer.h"

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/common.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/time.h>

#include <string>
#include <vector>

namespace {
  volatile std::sig_atomic_t alarms = 0;
  void on_alarm(int) {
    alarms = alarms + 1;
  }

  // What the cursor wake queued, in order: "key <code> @<ms>", "move <dx> <dy> @<ms>".
  std::vector<std::string> queued_input;
  void record_keypress(std::uint16_t virtual_key, std::int64_t delay_ms) {
    queued_input.push_back("key " + std::to_string(virtual_key) + " @" + std::to_string(delay_ms));
  }
  void record_mouse_move(int dx, int dy, std::int64_t delay_ms) {
    queued_input.push_back("move " + std::to_string(dx) + " " + std::to_string(dy) + " @" + std::to_string(delay_ms));
  }
}  // namespace

TEST(HighPrecisionTimer, ASignalDoesNotShortenTheSleep) {
  struct sigaction action {};
  action.sa_handler = &on_alarm;  // no SA_RESTART: nanosleep sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  alarms = 0;
  itimerval timer {};
  timer.it_value.tv_usec = 20'000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  auto sleeper = platf::make_high_precision_timer();
  ASSERT_TRUE(sleeper->is_valid());
  auto start = std::chrono::steady_clock::now();
  sleeper->sleep_for(120'000'000);
  auto slept = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(alarms, 1);
  EXPECT_GE(slept, std::chrono::milliseconds(120));
}

TEST(HighPrecisionTimer, NothingToSleepReturnsAtOnce) {
  auto sleeper = platf::make_high_precision_timer();
  auto start = std::chrono::steady_clock::now();
  sleeper->sleep_for(0);
  sleeper->sleep_for(-5'000'000'000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(CursorWake, OnlyHiddenPointerBackEndsOnAnX11DesktopWithKeyboardInput) {
  using platf::window_system_t;
  struct case_t {
    std::uint32_t backends;
    window_system_t session;
    bool keyboard;
    bool wakes;
  };
  const case_t cases[] {
    {platf::backend_kms, window_system_t::x11, true, true},
    {platf::backend_nvfbc | platf::backend_x11, window_system_t::x11, true, true},
    {platf::backend_x11, window_system_t::x11, true, false},
    {platf::backend_wlr, window_system_t::wayland, true, false},
    {platf::backend_kms, window_system_t::wayland, true, false},
    {platf::backend_kms, window_system_t::x11, false, false},
  };
  // Super at once, the pointer there and back, then Escape: it ends where it began.
  const std::vector<std::string> wake_sequence {"key 91 @0", "move 1 1 @80", "move -1 -1 @90", "key 27 @100"};
  platf::set_cursor_wake_input({record_keypress, record_mouse_move});
  for (const auto &c : cases) {
    platf::capture_backend_set = c.backends;
    platf::window_system = c.session;
    config::input.keyboard = c.keyboard;
    queued_input.clear();
    log_capture log;
    platf::wake_cursor_with_keys();
    EXPECT_EQ(log.text(), c.wakes ? "Info: Attempting cursor wake via Super+Escape\n" : "")
      << c.backends << " " << static_cast<int>(c.session) << " " << c.keyboard;
    EXPECT_EQ(queued_input, c.wakes ? wake_sequence : std::vector<std::string> {})
      << c.backends << " " << static_cast<int>(c.session) << " " << c.keyboard;
  }
  platf::set_cursor_wake_input({});
  platf::capture_backend_set = 0;
  platf::window_system = window_system_t::none;
  config::input.keyboard = true;
}
