// The display-matching API against Xorg's dummy driver: its refusals in
// their order, the busy states and a real mode switch that xrandr confirms.
#include "display/display_matching.h"
#include "dummy_xorg.h"

#include "support/test_encoder_probe.h"
#include "video/encoder_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

using nlohmann::json;
using test_support::x_client_output;

namespace {

  const std::string host_uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

  // Holds the capture start-up lock on a thread of its own (it is
  // recursive: the test's own thread would take it again).
  class probe_lock_holder {
  public:
    // Returns only after the thread has tried for the lock and reported back. That wait also keeps
    // the local promise alive for as long as the thread uses it.
    probe_lock_holder() {
      std::promise<void> taken;
      thread_ = std::thread([this, &taken] {
        auto lock = video::try_lock_encoder_probe();
        taken.set_value();
        // The lock is a local of this thread and lives until the destructor gives the signal, so
        // it is taken and released on the same thread.
        release_.get_future().wait();
      });
      taken.get_future().wait();
    }
    // The signal has to come before the join, since the thread is waiting for it and the join
    // would otherwise never return.
    ~probe_lock_holder() {
      release_.set_value();
      thread_.join();
    }

  private:
    std::promise<void> release_;
    std::thread thread_;
  };

  class DisplayMatching: public test_support::dummy_xorg_test {
  protected:
    void SetUp() override {
      dummy_xorg_test::SetUp();
      test_support::set_h264_encoder();
      // Stands in for the session table: a launch waiting or a stream running.
      host_display::set_stream_activity_check([this] { return streaming.load(); });
    }

    void TearDown() override {
      // The check captures this fixture, so it is removed before the fixture is destroyed.
      host_display::set_stream_activity_check(nullptr);
      dummy_xorg_test::TearDown();
      // A test may have left another probe state, such as the reserved GPU; this puts the usual
      // encoder back for whatever runs next.
      test_support::set_h264_encoder();
    }

    // A request for a mode, tied to the state the last GET showed.
    static json request_for(const json &state, int width, int height) {
      // The device id and revision are copied from the given state, so passing an old state is how
      // a test makes a stale request. The refresh rate is fixed at 60, the only one that matching
      // accepts.
      return {{"protocol", 1}, {"host_uuid", host_uuid}, {"device_id", state["device_id"]}, {"revision", state["revision"]},
              {"width", width}, {"height", height}, {"refresh", 60}};
    }

    // Tests raise this to make the host look occupied without starting a stream.
    std::atomic<bool> streaming {false};
  };

  // Compares the whole reply, so a missing or additional member fails as well as a wrong code or
  // message.
  void expect_refusal(const json &reply, const std::string &code, const std::string &message, const std::string &what = "") {
    EXPECT_EQ(reply, (json {{"code", code}, {"host_uuid", host_uuid}, {"message", message}, {"protocol", 1}, {"status", false}}))
      << what;
  }

  constexpr const char *invalid_request = "Invalid display-matching request. No alternative display will be selected.";
  constexpr const char *identity = "The selected Host identity changed. Reconnect before changing its display.";
  constexpr const char *not_integers = "Display mode dimensions and refresh rate must be integers.";
  constexpr const char *not_60_hz = "Automatic matching requires a supported display mode at 60 Hz.";
  constexpr const char *changed = "The selected display or its modes changed. Check the display again.";
  constexpr const char *owned = "Another stream, pending connection or VM owns capture. Its display will not be changed.";

}  // namespace

// Reads the state of the one 1920x1080 output. The keys come out in alphabetical order, so
// comparing the list also proves that there are no others.
TEST_F(DisplayMatching, TheStateNamesTheOutputItsModesAndFingerprints) {
  const auto state = host_display::describe_matching(host_uuid);
  std::vector<std::string> keys;
  for (const auto &[key, value] : state.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string> {"available", "busy", "capabilities", "current", "device_id", "host_uuid", "message",
                                             "modes", "name", "protocol", "revision", "status"}));
  EXPECT_EQ(state["status"], true);
  EXPECT_EQ(state["protocol"], 1);
  EXPECT_EQ(state["available"], true);
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["host_uuid"], host_uuid);
  EXPECT_EQ(state["name"], "DUMMY0");
  EXPECT_EQ(state["current"], (json {{"height", 1080}, {"refresh", 60}, {"width", 1920}}));
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(state["capabilities"].get<std::string>(), hex64));
  EXPECT_TRUE(std::regex_match(state["revision"].get<std::string>(), hex64));
  // The two fingerprints serve different ends: a mode switch leaves capabilities as it was but
  // changes revision, which makes requests based on the earlier state stale.
  EXPECT_NE(state["capabilities"], state["revision"]);
  EXPECT_TRUE(state["modes"].is_array() && !state["modes"].empty());
}

// The rows fix the order of the checks. The shape of the body and the types of protocol and host
// id come first, then whether they match this host, then the mode's types and range, then the
// device and revision, and last whether the mode is listed. A client acts on the code it gets, so
// moving a check can change what the user is told.
TEST_F(DisplayMatching, RequestsAreRefusedInOrderBeforeTheDisplayIsTouched) {
  const auto state = host_display::describe_matching(host_uuid);
  // This request would be accepted as it stands, so a row built from it is refused for the fields
  // it changes.
  const json valid = request_for(state, 1280, 720);
  auto with = [&](json changes) {
    auto body = valid;
    for (auto &[key, value] : changes.items()) {
      // A null stands for removing the key, which is how a row tests an absent field; another
      // value replaces the old one.
      value.is_null() ? (void) body.erase(key) : (void) (body[key] = value);
    }
    return body;
  };
  // Rows with two faults show which one wins. With protocol absent and a number as host id the
  // answer is invalid_request, so a wrong type outranks an identity that does not match. With
  // width as text and height absent it is invalid_mode, so the wrong type outranks the missing
  // field. Width may run from 320 to 16384 and height from 200 to 16384, both ends included. A
  // width of 1920.0 is refused although it is whole, while protocol is converted more loosely:
  // true and 1.7 both read as 1.
  struct case_t {
    const char *what;
    json body;
    const char *code;
    const char *message;
  } cases[] {
    {"an array", json::array({1, 2}), "invalid_request", invalid_request},
    {"not JSON", json(json::value_t::discarded), "invalid_request", invalid_request},
    {"an empty object", json::object(), "identity", identity},
    {"protocol 2", with({{"protocol", 2}}), "identity", identity},
    {"no protocol", with({{"protocol", nullptr}}), "identity", identity},
    {"protocol as text", with({{"protocol", "1"}}), "invalid_request", invalid_request},
    {"another host", with({{"host_uuid", "someone else"}}), "identity", identity},
    {"host id as a number", with({{"host_uuid", 5}}), "invalid_request", invalid_request},
    {"host id as a number without protocol", with({{"protocol", nullptr}, {"host_uuid", 5}}), "invalid_request", invalid_request},
    {"width 1920.0", with({{"width", 1920.0}}), "invalid_mode", not_integers},
    {"width as text, height absent", with({{"width", "1280"}, {"height", nullptr}}), "invalid_mode", not_integers},
    {"height absent", with({{"height", nullptr}}), "invalid_request", invalid_request},
    {"refresh absent", with({{"refresh", nullptr}}), "invalid_request", invalid_request},
    {"width 319", with({{"width", 319}}), "invalid_mode", not_60_hz},
    {"width 16385", with({{"width", 16385}}), "invalid_mode", not_60_hz},
    {"height 199", with({{"height", 199}}), "invalid_mode", not_60_hz},
    {"height 16385", with({{"height", 16385}}), "invalid_mode", not_60_hz},
    {"refresh 59", with({{"refresh", 59}}), "invalid_mode", not_60_hz},
    {"refresh 120", with({{"refresh", 120}}), "invalid_mode", not_60_hz},
    {"a negative width", with({{"width", -1280}}), "invalid_mode", not_60_hz},
    {"a width past 64 bits", with({{"width", 18446744073709551615ull}}), "invalid_mode", not_60_hz},
    // Past the range check, the stale or absent device stops them.
    {"320 x 200 in range", with({{"width", 320}, {"height", 200}, {"device_id", nullptr}}), "changed", changed},
    {"16384 x 16384 in range", with({{"width", 16384}, {"height", 16384}, {"device_id", nullptr}}), "changed", changed},
    {"protocol true reads as 1", with({{"protocol", true}, {"device_id", "x11:DUMMY0:1"}}), "changed", changed},
    {"protocol 1.7 truncates to 1", with({{"protocol", 1.7}, {"revision", nullptr}}), "changed", changed},
    {"device id as a number", with({{"device_id", 7}}), "invalid_request", invalid_request},
    {"revision as a list", with({{"revision", json::array()}}), "invalid_request", invalid_request},
    {"a mode not listed", with({{"width", 2560}, {"height", 1440}}), "unsupported",
     "This display does not support the requested resolution at 60 Hz."},
  };
  for (const auto &c : cases) {
    expect_refusal(host_display::apply_matching_request(host_uuid, c.body), c.code, c.message, c.what);
  }
  // After all the refusals the output still has its starting mode, so none of them switched it on
  // the way.
  EXPECT_EQ(test_support::read_xrandr().output, "1920x1080+0+0");
}

// Walks one display through a switch and back to rest: the state is read, the mode applied, the
// old state refused, the current mode confirmed while a launch waits, and the launch check asked
// about both modes.
TEST_F(DisplayMatching, AListedModeIsSwitchedToAndTheLaunchCheckFollowsIt) {
  const auto state = host_display::describe_matching(host_uuid);
  const std::string device = state["device_id"];
  EXPECT_TRUE(host_display::mode_still_matches(device, 1920, 1080, 60));

  // The state was read just before, so its revision is still current and the request reaches the
  // switch.
  auto reply = host_display::apply_matching_request(host_uuid, request_for(state, 1280, 720));
  EXPECT_EQ(reply["status"], true) << reply.dump();
  EXPECT_EQ(reply["matched"], true);
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["current"], (json {{"height", 720}, {"refresh", 60}, {"width", 1280}}));
  EXPECT_EQ(reply["capabilities"], state["capabilities"]) << "same output, same modes";
  // The mode in effect is part of what the revision covers, so the caller has to use the new one
  // from here on.
  EXPECT_NE(reply["revision"], state["revision"]);
  EXPECT_EQ(test_support::read_xrandr().output, "1280x720+0+0");

  // The revision seen before the switch is stale now, even for a listed mode.
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(state, 1920, 1080)), "changed", changed);
  EXPECT_EQ(test_support::read_xrandr().output, "1280x720+0+0");

  // The mode in effect answers at once, also with a launch waiting.
  streaming = true;
  // The state is read again because the revision from before the switch would be refused as
  // changed before the busy check mattered.
  const auto now = host_display::describe_matching(host_uuid);
  EXPECT_EQ(now["busy"], true);
  reply = host_display::apply_matching_request(host_uuid, request_for(now, 1280, 720));
  EXPECT_EQ(reply["matched"], true) << reply.dump();
  // Matched without changed means that the display already had the mode. Nothing needs switching,
  // so the busy host is no obstacle.
  EXPECT_EQ(reply["changed"], false);
  // Another mode while the launch waits for its client leaves the display alone.
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(now, 1920, 1080)), "busy", owned);
  streaming = false;
  EXPECT_EQ(test_support::read_xrandr().output, "1280x720+0+0");

  EXPECT_TRUE(host_display::mode_still_matches(device, 1280, 720, 60));
  EXPECT_FALSE(host_display::mode_still_matches(device, 1920, 1080, 60));
  // The device id must match in full: one more character, an empty id or an overlong one is simply
  // no match.
  EXPECT_FALSE(host_display::mode_still_matches(device + "0", 1280, 720, 60));
  EXPECT_FALSE(host_display::mode_still_matches("", 1280, 720, 60));
  EXPECT_FALSE(host_display::mode_still_matches(std::string(513, 'x'), 1280, 720, 60));
}

TEST_F(DisplayMatching, CaptureStartUpAndAVirtualMachineKeepTheDisplay) {
  // Read before the lock is held, because describing the display is itself refused while capture
  // starts up.
  const auto state = host_display::describe_matching(host_uuid);
  {
    // Lives only for this block, so the lock is free again for the reserved-GPU case below and the
    // refusal there has another cause.
    probe_lock_holder held;
    expect_refusal(host_display::describe_matching(host_uuid), "busy", "The Host is preparing capture. Try again shortly.");
    expect_refusal(host_display::apply_matching_request(host_uuid, request_for(state, 1280, 720)), "busy",
                   "Capture or GPU preparation is busy. Try again shortly.");
  }
  video::encoder_probe_status_t reserved;
  // A VM that holds the GPU shows up in the probe state and not in the lock, so it has to be
  // checked separately, and it gives the message about another owner.
  reserved.state = video::probe_state::gpu_reserved;
  test_support::set_encoder_probe(reserved, -1);
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(state, 1280, 720)), "busy", owned);
  EXPECT_EQ(test_support::read_xrandr().output, "1920x1080+0+0");
}

TEST_F(DisplayMatching, WhereAutomaticControlCannotWorkTheUserIsSentToTheSettings) {
  config::video.capture = "kms";
  const auto state = host_display::describe_matching(host_uuid);
  // The query itself succeeds and only available is false, with the reason in message. The same
  // text then comes back when a switch is attempted.
  EXPECT_EQ(state["status"], true);
  EXPECT_EQ(state["available"], false);
  EXPECT_EQ(state["message"], host_display::capture_backend_message);
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(state, 1280, 720)), "manual_required",
                 std::string {host_display::capture_backend_message});
  // Puts the capture setting back, so that the refusal below can only come from the second output.
  config::video.capture = "";

  // A second active output makes the choice ambiguous.
  ASSERT_TRUE(test_support::add_second_output());
  // This still sends the earlier state, and the answer is manual_required, not changed: with two
  // active outputs the user has to choose, and reading the state again would not help.
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(state, 1280, 720)), "manual_required",
                 std::string {host_display::initial_message});
}

TEST_F(DisplayMatching, AModeThatCannotBeAppliedSendsTheUserToTheSettings) {
  // A CRTC off the origin is listed, but switching it fails.
  ASSERT_TRUE(test_support::move_active_crtc_to(1920));
  // Read after the move, so the revision fits the new layout and the request gets as far as the
  // switch itself.
  const auto moved = host_display::describe_matching(host_uuid);
  EXPECT_EQ(moved["available"], true);
  expect_refusal(host_display::apply_matching_request(host_uuid, request_for(moved, 1280, 720)), "manual_required",
                 std::string {host_display::apply_failed_message});
  // The failed switch leaves both the mode and the offset of 1920 as they were.
  EXPECT_EQ(test_support::read_xrandr().output, "1920x1080+1920+0");
}
