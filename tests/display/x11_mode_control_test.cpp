// X11 mode control on real X servers: Xorg's dummy driver switches modes
// through XRandR for real; Xvfb offers a single mode without a rate.
// GoogleTest first: the Xlib headers define macros such as None and Bool.
#include <gtest/gtest.h>

#include "display/x11_mode_control.h"
#include "dummy_xorg.h"
#include "platform/script_env.h"
#include "platform/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <regex>

using host_display::x11_state;
using test_support::scoped_env;
using test_support::read_xrandr;
using test_support::x_client_output;

namespace {

  using X11ModeControl = test_support::dummy_xorg_test;

}  // namespace

TEST_F(X11ModeControl, TheDummyOutputListsItsDistinct60HzModes) {
  const auto state = host_display::query_x11_state();
  // An assertion, because the remaining checks mean nothing without a reading.
  ASSERT_TRUE(state.available) << state.message;
  EXPECT_EQ(state.message, "");
  // The server hands out the output id and the configuration timestamp, so both are matched as any
  // digits while the rest must fit exactly.
  EXPECT_TRUE(std::regex_match(state.device_id, std::regex(R"(x11:DUMMY0:\d+)"))) << state.device_id;
  EXPECT_EQ(state.name, "DUMMY0");
  EXPECT_TRUE(std::regex_match(state.topology, std::regex(R"(\d+:0:0:1920:1080)"))) << state.topology;
  EXPECT_EQ(state.current, (host_display::display_mode {1920, 1080, 60}));

  // adjacent_find sees only neighbouring duplicates, so it proves the modes distinct only because
  // the list is known to be sorted.
  EXPECT_TRUE(std::is_sorted(state.modes.begin(), state.modes.end()));
  EXPECT_EQ(std::adjacent_find(state.modes.begin(), state.modes.end()), state.modes.end());
  // Returns a count and not a flag, so an expected 1 also rules out a second copy.
  auto listed = [&](int width, int height) {
    return std::count(state.modes.begin(), state.modes.end(), host_display::display_mode {width, height, 60});
  };
  // 59.96 Hz "1920x1080" and 59.94 Hz "1920x1080_59.94" are one mode.
  EXPECT_EQ(listed(1920, 1080), 1);
  EXPECT_EQ(listed(1280, 720), 1);
  EXPECT_EQ(listed(1024, 768), 1);  // built in at 60 Hz beside 70, 75 and 85 Hz
  // Built-in modes offered only at 75 or 85 Hz stay out.
  EXPECT_EQ(listed(1152, 864), 0);
  EXPECT_EQ(listed(720, 400), 0);
  for (const auto &mode : state.modes) {
    EXPECT_EQ(mode.refresh, 60);
  }
}

// Each refusal happens while a usable server is running, so the environment alone causes it. An
// empty WAYLAND_DISPLAY still refuses, which means its presence counts and not its content; the
// session type is compared case-sensitively.
TEST_F(X11ModeControl, TheEnvironmentDecidesWhetherTheServerIsContacted) {
  const std::string display = server_->display();
  struct case_t {
    const char *what;
    // nullopt stands for an unset variable, which differs from one set to an empty string.
    std::optional<std::string> display, wayland_display, session_type;
    bool contacted;
  } cases[] {
    {"DISPLAY unset", std::nullopt, std::nullopt, std::nullopt, false},
    {"a host before the colon", "localhost" + display, std::nullopt, std::nullopt, false},
    {"an empty WAYLAND_DISPLAY", display, "", std::nullopt, false},
    {"a wayland session", display, std::nullopt, "wayland", false},
    {"WAYLAND in capitals", display, std::nullopt, "WAYLAND", true},
    {"an x11 session", display, std::nullopt, "x11", true},
    {"a local display alone", display, std::nullopt, std::nullopt, true},
  };
  for (const auto &c : cases) {
    // These need names: a temporary would be destroyed at the end of its own statement, before the
    // query runs.
    scoped_env display_env("DISPLAY", c.display);
    scoped_env wayland_env("WAYLAND_DISPLAY", c.wayland_display);
    scoped_env session_env("XDG_SESSION_TYPE", c.session_type);
    const auto state = host_display::query_x11_state();
    EXPECT_EQ(state.available, c.contacted) << c.what;
    EXPECT_EQ(state.message, c.contacted ? "" : host_display::initial_message) << c.what;
    std::string message;
    if (!c.contacted) {
      // Applying refuses under the same conditions as querying, but reports its own failure text.
      EXPECT_FALSE(host_display::apply_x11_mode(x11_state {}, 1280, 720, 60, message)) << c.what;
      EXPECT_EQ(message, host_display::apply_failed_message) << c.what;
    }
  }
}

TEST_F(X11ModeControl, OtherCaptureBackEndsAndAmbiguousOutputsAreRefused) {
  // query_x11_state takes no arguments and reads the global config::video, so the tests steer it
  // by assignment. A foreign back-end gets a message of its own, unlike the other refusals.
  config::video.capture = "kms";
  auto state = host_display::query_x11_state();
  EXPECT_FALSE(state.available);
  EXPECT_EQ(state.message, host_display::capture_backend_message);

  config::video.capture = "";
  ASSERT_TRUE(test_support::add_second_output());
  // With two active outputs, naming ordinal 0 does not settle the choice: it is refused just as
  // the empty name is.
  for (const char *output_name : {"", "0"}) {
    config::video.capture = "x11";
    config::video.output_name = output_name;
    state = host_display::query_x11_state();
    EXPECT_FALSE(state.available) << output_name;
    EXPECT_EQ(state.message, host_display::initial_message) << output_name;
  }
}

TEST_F(X11ModeControl, AConfiguredOutputMustBeTheX11BackEndsOrdinal) {
  struct case_t {
    const char *capture;
    const char *output_name;
    bool selected;
  } cases[] {
    {"x11", "0", true},
    {"", "1", false},
    {"x11", "01", false},
    {"x11", "-1", false},
  };
  for (const auto &c : cases) {
    config::video.capture = c.capture;
    config::video.output_name = c.output_name;
    const auto state = host_display::query_x11_state();
    EXPECT_EQ(state.available, c.selected) << c.capture << " " << c.output_name;
    // The id must be filled exactly when the output is selected; a refusal leaves it empty.
    EXPECT_EQ(!state.device_id.empty(), c.selected) << c.capture << " " << c.output_name;
  }
}

TEST_F(X11ModeControl, ALargerModeFirstEnlargesTheScreenThenFitsItExactly) {
  x_client_output("xrandr --output DUMMY0 --mode 1280x720");
  ASSERT_TRUE(test_support::xrandr_shows("current 1280 x 720"));
  std::string message;
  // Queried after xrandr changed the mode, because an apply refuses a state that no longer matches
  // the display.
  auto state = host_display::query_x11_state();
  ASSERT_TRUE(state.available);
  // The CRTC cannot take 1920x1080 on a 1280x720 screen: only the enlarged screen lets it.
  ASSERT_TRUE(host_display::apply_x11_mode(state, 1920, 1080, 60, message)) << message;
  EXPECT_EQ(read_xrandr().screen, "1920 x 1080");
  EXPECT_EQ(read_xrandr().output, "1920x1080+0+0");

  // The switch just made has outdated the earlier state, so the way back needs a new one. Going
  // down, the order reverses: the screen can shrink only once the CRTC fits inside the smaller
  // size.
  state = host_display::query_x11_state();
  ASSERT_TRUE(host_display::apply_x11_mode(state, 1280, 720, 60, message)) << message;
  EXPECT_EQ(read_xrandr().screen, "1280 x 720");
  EXPECT_EQ(read_xrandr().output, "1280x720+0+0");
  EXPECT_EQ(host_display::query_x11_state().current, (host_display::display_mode {1280, 720, 60}));
}

TEST_F(X11ModeControl, AnApplyRefusesAChangedDisplayACrtcOffTheOriginAndUnlistedModes) {
  std::string message;
  // Kept through the test on purpose: it is current for the first two attempts and stale for the
  // third.
  const auto before = host_display::query_x11_state();
  ASSERT_TRUE(before.available);

  // Unlisted: interlacing aside, the dummy has no 2560x1440 and no 75 Hz 1920x1080.
  EXPECT_FALSE(host_display::apply_x11_mode(before, 2560, 1440, 60, message));
  // 1920x1080 is listed at 60 Hz, so the rate alone makes this request fail.
  EXPECT_FALSE(host_display::apply_x11_mode(before, 1920, 1080, 75, message));

  // Changed since the caller's query: the mode stays as someone else set it.
  x_client_output("xrandr --output DUMMY0 --mode 1280x720");
  ASSERT_TRUE(test_support::xrandr_shows("current 1280 x 720"));
  // The mode asked for is in the caller's list, which leaves the changed display as the reason for
  // refusal.
  EXPECT_FALSE(host_display::apply_x11_mode(before, 1920, 1080, 60, message));
  EXPECT_EQ(message, host_display::apply_failed_message);
  EXPECT_EQ(read_xrandr().output, "1280x720+0+0");
  x_client_output("xrandr --output DUMMY0 --mode 1920x1080");
  ASSERT_TRUE(test_support::xrandr_shows("current 1920 x 1080"));

  // Shifts the CRTC right by 1920 pixels without changing its mode, giving the geometry
  // 1920x1080+1920+0.
  ASSERT_TRUE(test_support::move_active_crtc_to(1920));
  ASSERT_EQ(read_xrandr().output, "1920x1080+1920+0");

  // A fresh query rules out staleness, and 1280x720 is a listed mode, so the refusal below can
  // come only from the offset.
  const auto moved = host_display::query_x11_state();
  ASSERT_TRUE(moved.available) << "a CRTC off the origin is listed, only not switched";
  EXPECT_FALSE(host_display::apply_x11_mode(moved, 1280, 720, 60, message));
  EXPECT_EQ(message, host_display::apply_failed_message);
  EXPECT_EQ(read_xrandr().output, "1920x1080+1920+0");
}

namespace {
  // A global, because Xlib calls a plain function with no user data to carry a counter.
  int errors_for_others = 0;
  // Returning lets the program go on after the error, where Xlib's default handler would end the
  // process.
  int record_other_error(Display *, XErrorEvent *) {
    ++errors_for_others;
    return 0;
  }

  // A request the server answers with an error: destroying a window that does not exist.
  void provoke_error(Display *display) {
    XDestroyWindow(display, 0x3fffff);
    // Xlib buffers the request and it has no reply, so its error would surface at some later call.
    // The round trip makes sure the handler has run before this function returns.
    XSync(display, False);
  }
}  // namespace

TEST_F(X11ModeControl, AnErrorOfTheSessionIsAbsorbedAndOneOfAnotherConnectionPassesOn) {
  // Installed before the session starts, so that this is the handler the session finds and has to
  // put back.
  XSetErrorHandler(record_other_error);
  Display *other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  {
    // Lives only in this block; the checks after the closing brace rely on its destructor having
    // run.
    host_display::x11_session_guard session;
    ASSERT_NE(session.connection(), nullptr);
    provoke_error(session.connection());
    EXPECT_TRUE(host_display::x11_error_seen);
    EXPECT_EQ(errors_for_others, 0);
    // The flag raised by the provoked error is still set, so the reading is refused although the
    // display itself is in order.
    const auto state = host_display::collect_x11_outputs(session);
    EXPECT_FALSE(state.available) << "an error during the reading spoils it";
    EXPECT_EQ(state.message, host_display::initial_message);

    // Lowered by hand so that the check after the next error can show that a foreign error does
    // not raise it.
    host_display::x11_error_seen = false;
    provoke_error(other);
    EXPECT_EQ(errors_for_others, 1);
    EXPECT_FALSE(host_display::x11_error_seen);
  }
  // The session put the earlier handler back and forgot its connection.
  EXPECT_EQ(XSetErrorHandler(record_other_error), record_other_error);
  EXPECT_EQ(host_display::current_x11_display, nullptr);
  provoke_error(other);
  EXPECT_EQ(errors_for_others, 2);
  XCloseDisplay(other);
  EXPECT_TRUE(host_display::query_x11_state().available);
}

TEST(X11ModeControlOnXvfb, ASingleModeWithoutARateIsNotAvailable) {
  test_support::xvfb_server server {true};
  // Must hold first: without a server the query would be refused too, and the checks below would
  // pass for the wrong reason.
  ASSERT_TRUE(server.running());
  const auto state = host_display::query_x11_state();
  EXPECT_FALSE(state.available);
  EXPECT_EQ(state.message, host_display::initial_message);
}
