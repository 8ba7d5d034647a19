// The companion's own window, opened from the web administration pages.
#include "companion_fixture.h"

#include <gmock/gmock.h>

using testing::IsEmpty;
using voice_test::companion_test;

TEST_F(companion_test, WindowStartsWithoutArgumentsAndIsReused) {
  log_capture log;
  ASSERT_TRUE(sonobus::open_settings_ui());
  ASSERT_TRUE(record.wait_for("start"));
  const auto window = record.events("start").at(0);
  EXPECT_EQ(window["mode"], "window");
  EXPECT_THAT(window["args"], IsEmpty());
  EXPECT_FALSE(window["env"].contains("QLM_SONOBUS_MIC_ROLE_V1")) << "the host's environment unchanged";
  EXPECT_FALSE(window["env"].contains("PULSE_SINK"));
  EXPECT_EQ(window["pgid"], window["pid"]);

  ASSERT_TRUE(sonobus::open_settings_ui());
  EXPECT_TRUE(record.wait_for("show"));
  EXPECT_TRUE(log.contains("Info: Sonobus UI: already running; reusing existing instance."));
  EXPECT_EQ(record.events("start").size(), 1u);
}

TEST_F(companion_test, WindowThatWasClosedIsOpenedAgain) {
  ::setenv("VELTRANE_TEST_COMPANION_EXIT_MS", "100", 1);
  ASSERT_TRUE(sonobus::open_settings_ui());
  ASSERT_TRUE(ended_by_itself());
  ::unsetenv("VELTRANE_TEST_COMPANION_EXIT_MS");
  ASSERT_TRUE(sonobus::open_settings_ui());
  EXPECT_TRUE(record.wait_for("start", 2));
  EXPECT_THAT(record.events("show"), IsEmpty());
}

TEST_F(companion_test, RunningSessionIsAskedToShowItself) {
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  // The companion must be up before it is asked to show itself: until its
  // handler is in place, the signal that asks would end it.
  ASSERT_TRUE(record.wait_for("start"));
  ASSERT_TRUE(sonobus::open_settings_ui());
  EXPECT_TRUE(record.wait_for("show"));
  EXPECT_TRUE(log.contains("Info: Sonobus UI: showing active session instance."));
  EXPECT_EQ(record.events("start").size(), 1u);
}

TEST_F(companion_test, SessionStartClosesTheWindowFirst) {
  ASSERT_TRUE(sonobus::open_settings_ui());
  ASSERT_TRUE(record.wait_for("start"));
  log_capture log;
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  EXPECT_TRUE(log.contains("Info: Sonobus: closing settings UI before starting session."));
  ASSERT_TRUE(record.wait_for("start", 2));
  const auto started = record.events("start");
  EXPECT_EQ(started[1]["mode"], "session");
  // The window got its SIGTERM before the session instance was started.
  const auto events = record.events();
  const auto term = std::find_if(events.begin(), events.end(), [](const auto &e) { return e["event"] == "term"; });
  const auto session = std::find_if(events.begin(), events.end(), [](const auto &e) { return e.value("mode", "") == "session"; });
  EXPECT_LT(term - events.begin(), session - events.begin());
}

TEST_F(companion_test, EndedSessionIsCleanedUpBeforeAWindowOpens) {
  ::setenv("VELTRANE_TEST_COMPANION_EXIT_MS", "100", 1);
  ASSERT_TRUE(sonobus::start_session("CLIENT-A"));
  ASSERT_TRUE(ended_by_itself());
  ::unsetenv("VELTRANE_TEST_COMPANION_EXIT_MS");
  ASSERT_EQ(loopbacks().size(), 1u);

  ASSERT_TRUE(sonobus::open_settings_ui());
  EXPECT_THAT(loopbacks(), IsEmpty());
  EXPECT_EQ(voice_test::default_source(pulse), "speakers.monitor");
  ASSERT_TRUE(record.wait_for("start", 2));
  EXPECT_EQ(record.events("start")[1]["mode"], "window");
}

TEST_F(companion_test, NoProgramNoWindow) {
  config::voice.sonobus_path = (dir / "absent").string();
  log_capture log;
  EXPECT_FALSE(sonobus::open_settings_ui());
  EXPECT_TRUE(log.contains("Warning: Sonobus UI: failed to launch (")) << log.text();
  config::voice.sonobus_path.clear();
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-voice-path", 1);
  EXPECT_FALSE(sonobus::open_settings_ui());
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(log.contains("Warning: Sonobus UI: executable not found. Configure sonobus_path or add to PATH."));
}
