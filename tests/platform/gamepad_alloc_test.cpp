// Virtual pads for client controllers: the type each becomes and what it is
// told it cannot carry, the feedback queued back to the session, and the
// list of pad types this host can emulate.

#include "foundation/config.h"
#include "foundation/mail.h"
#include "platform/linux/input_devices.h"
#include "support/log_capture.h"

#include <vinput/recording_backend.h>
#include <vinput/uinput_backend.h>

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <memory>

namespace {

  using namespace std::chrono_literals;

  constexpr const char *xbox_name = "Quillmere Host X-Box One (virtual) pad";
  constexpr const char *switch_name = "Quillmere Host Nintendo (virtual) pad";

  class VirtualPadAlloc: public ::testing::Test {
  protected:
    void SetUp() override {
      config::input = config::input_settings {};
      backend = std::make_shared<vinput::RecordingBackend>();
      vinput::set_uinput_backend(backend);
      context.reset(platf::make_input_context());
      hub = safe::make_mail_hub();
      queue = hub->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    }
    void TearDown() override {
      context.reset();
      vinput::set_uinput_backend(nullptr);
      config::input = config::input_settings {};
    }

    std::vector<platf::gamepad_feedback_msg_t> queued() {
      std::vector<platf::gamepad_feedback_msg_t> records;
      while (auto record = queue->take(0ms)) {
        records.push_back(*record);
      }
      return records;
    }

    std::shared_ptr<vinput::RecordingBackend> backend;
    platf::input_context_t context;
    safe::mail_t hub;
    platf::feedback_queue_t queue;
  };

  TEST_F(VirtualPadAlloc, ThePadTypeFollowsTheSettingThenTheClientsTypeThenItsSensors) {
    struct choice_case {
      const char *setting;
      platf::gamepad_arrival_t arrival;
      bool motion_as_ds4;
      const char *chosen;
      std::vector<const char *> warnings;  // in order, after the "Gamepad 2" prefix
      const char *made;  // the device name, or null for a DualSense (no uhid here)
    };
    constexpr const char *no_motion =
      " is emulating a DualShock 5 controller, but the client gamepad doesn't have motion sensors active";
    constexpr const char *no_touchpad =
      " is emulating a DualShock 5 controller, but the client gamepad doesn't have a touchpad";
    constexpr const char *motion_unusable =
      " has motion sensors, but they are not usable when emulating a joypad different from DS5";
    constexpr const char *touchpad_unusable =
      " has a touchpad, but it is not usable when emulating a joypad different from DS5";
    constexpr const char *led_unusable =
      " has an RGB LED, but it is not usable when emulating a joypad different from DS5";
    const choice_case cases[] = {
      {"auto", {0, 0x08, 0}, true, " will be DualShock 5 controller (auto-selected by touchpad presence)", {no_motion},
       nullptr},
      {"xone", {2, 0x10 | 0x08 | 0x80, 0}, true, " will be Xbox One controller (manual selection)",
       {motion_unusable, touchpad_unusable, led_unusable}, xbox_name},
      {"ds5", {1, 0, 0}, true, " will be DualSense 5 controller (manual selection)", {no_motion, no_touchpad}, nullptr},
      {"switch", {0, 0, 0}, true, " will be Nintendo Pro controller (manual selection)", {}, switch_name},
      {"auto", {3, 0x20, 0}, true, " will be Nintendo Pro controller (auto-selected by client-reported type)",
       {motion_unusable}, switch_name},
      {"auto", {1, 0, 0}, true, " will be Xbox One controller (auto-selected by client-reported type)", {}, xbox_name},
      {"auto", {2, 0x18, 0}, true, " will be DualShock 5 controller (auto-selected by client-reported type)", {},
       nullptr},
      {"auto", {0, 0x20, 0}, true, " will be DualShock 5 controller (auto-selected by motion sensor presence)",
       {no_touchpad}, nullptr},
      {"auto", {0, 0x20, 0}, false, " will be Xbox One controller (default)", {motion_unusable}, xbox_name},
      {"something else", {0, 0, 0}, true, " will be Xbox One controller (default)", {}, xbox_name},
    };
    for (const auto &c : cases) {
      config::input.gamepad = c.setting;
      config::input.motion_as_ds4 = c.motion_as_ds4;
      log_capture log;
      const int result = platf::gamepad_create(context.get(), {2, 0}, c.arrival, queue);
      const auto lines = log.text();
      EXPECT_NE(lines.find(std::string {"Info: Gamepad 2"} + c.chosen), std::string::npos) << c.chosen;
      std::size_t at = 0;
      for (const char *warning : c.warnings) {
        at = lines.find(std::string {"Warning: Gamepad 2"} + warning, at);
        EXPECT_NE(at, std::string::npos) << c.chosen << ":" << warning;
      }
      EXPECT_EQ(log.count("Warning: Gamepad 2"), static_cast<int>(c.warnings.size())) << c.chosen;
      if (c.made) {
        EXPECT_EQ(result, 0);
        const auto pad = backend->device(c.made);
        ASSERT_NE(pad, nullptr);
        EXPECT_FALSE(pad->destroyed());
        platf::gamepad_release(context.get(), 2);
        EXPECT_TRUE(pad->wait_for([](const vinput::DeviceRecord &record) { return record.destroyed(); }));
      }
      else {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(log.contains("Warning: Unable to create virtual DualShock 5 controller: "));
        EXPECT_TRUE(queued().empty());
      }
    }
  }

  TEST_F(VirtualPadAlloc, RumbleAndLightBarRepeatsAreNotQueuedAgainButTriggerEffectsAre) {
    auto state = std::make_shared<platf::joypad_state>();
    const auto rumble = platf::rumble_feedback(queue, 3, state);
    const auto led = platf::led_feedback(queue, 3, state);
    const auto trigger = platf::trigger_effect_feedback(queue, 3);
    rumble(0, 0);  // the same as the zeroed last record
    rumble(100, 200);
    rumble(100, 200);
    rumble(100, 201);
    led(0, 0, 0);  // the zeroed record is a rumble, not a colour
    led(0, 0, 0);
    vinput::PS5Joypad::TriggerEffect effect {.event_flags = 0x0C, .left_type = 2, .right_type = 1};
    effect.left_parameters[9] = 7;
    trigger(effect);
    trigger(effect);
    const auto records = queued();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].kind, platf::feedback_kind::rumble);
    EXPECT_EQ(records[0].id, 3);
    EXPECT_EQ(records[0].data.rumble.lowfreq, 100);
    EXPECT_EQ(records[0].data.rumble.highfreq, 200);
    EXPECT_EQ(records[1].data.rumble.highfreq, 201);
    EXPECT_EQ(records[2].kind, platf::feedback_kind::rgb_led);
    for (int i : {3, 4}) {
      EXPECT_EQ(records[i].kind, platf::feedback_kind::trigger_effect);
      EXPECT_EQ(records[i].data.trigger_effect.event_flags, 0x0C);
      EXPECT_EQ(records[i].data.trigger_effect.type_left, 2);
      EXPECT_EQ(records[i].data.trigger_effect.type_right, 1);
      EXPECT_EQ(records[i].data.trigger_effect.left[9], 7);
    }
    // A closed queue drops the record; it still counts as the last one.
    queue->close();
    rumble(5, 5);
    EXPECT_EQ(state->last_rumble.data.rumble.lowfreq, 5);
  }

  TEST_F(VirtualPadAlloc, MotorLevelsBeyondSixteenBitsSaturate) {
    const std::pair<std::int64_t, std::uint16_t> levels[] = {
      {-5, 0}, {0, 0}, {100, 100}, {0xFFFF, 0xFFFF}, {0x11000, 0xFFFF}, {std::int64_t {1} << 40, 0xFFFF}};
    for (const auto &[level, saturated] : levels) {
      EXPECT_EQ(platf::saturate_rumble(level), saturated) << level;
    }
  }

  // Two effects a game plays at once add up past the 16-bit field: the
  // client is told full strength, not what is left after wrapping.
  TEST_F(VirtualPadAlloc, TwoPlayingEffectsReachTheClientAtFullStrength) {
    ASSERT_EQ(platf::gamepad_create(context.get(), {0, 4}, {1, 0, 0}, queue), 0);
    const auto pad = backend->device(xbox_name);
    ASSERT_NE(pad, nullptr);
    const auto send = [&](unsigned int type, unsigned int code, int value) {
      input_event event {};
      event.type = type;
      event.code = code;
      event.value = value;
      ASSERT_EQ(write(pad->peer_fd(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
    };
    for (std::int16_t id : {0, 1}) {
      ff_effect effect {};
      effect.type = FF_RUMBLE;
      effect.id = id;
      effect.u.rumble.strong_magnitude = 0x9000;
      effect.u.rumble.weak_magnitude = 0x1000;
      effect.replay.length = 5000;
      pad->answer_upload(id + 1, effect);
      send(EV_UINPUT, UI_FF_UPLOAD, id + 1);
    }
    send(EV_FF, 0, 1);
    send(EV_FF, 1, 1);
    std::optional<platf::gamepad_feedback_msg_t> last;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (auto record = queue->take(100ms)) {
        last = record;
        if (last->data.rumble.highfreq == 0x2000) {
          break;
        }
      }
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, platf::feedback_kind::rumble);
    EXPECT_EQ(last->id, 4);
    EXPECT_EQ(last->data.rumble.lowfreq, 0xFFFF);
    EXPECT_EQ(last->data.rumble.highfreq, 0x2000);
    platf::gamepad_release(context.get(), 0);
  }

  // Built once, by the first call with a context; every call tries the pads
  // again and repeats the warnings.
  TEST_F(VirtualPadAlloc, TheTypeListIsFixedByItsFirstCallAndItsWarningsRepeat) {
    const auto &untried = platf::gamepad_type_list(nullptr);
    ASSERT_EQ(untried.size(), 4u);
    EXPECT_TRUE(untried[0].enabled);
    for (int i = 1; i < 4; ++i) {
      EXPECT_FALSE(untried[i].enabled);
      EXPECT_TRUE(untried[i].reason.empty());
    }

    vinput::set_uinput_backend(vinput::make_libevdev_backend());
    log_capture log;
    const auto &list = platf::gamepad_type_list(context.get());
    ASSERT_EQ(list.size(), 4u);
    const char *names[] = {"auto", "xone", "ds5", "switch"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i].name, names[i]);
      EXPECT_EQ(list[i].enabled, i == 0) << names[i];
      EXPECT_EQ(list[i].reason.empty(), i == 0) << names[i];
    }
    EXPECT_TRUE(log.contains("Warning: Gamepad xone is disabled due to " + list[1].reason));
    EXPECT_TRUE(log.contains("Warning: Gamepad switch is disabled due to " + list[3].reason));
    EXPECT_EQ(log.count("Warning: Gamepad "), 3);

    // uinput appearing later changes nothing, though the trials run again.
    vinput::set_uinput_backend(backend);
    const auto before = backend->devices().size();
    EXPECT_FALSE(platf::gamepad_type_list(context.get())[1].enabled);
    EXPECT_EQ(log.count("Warning: Gamepad "), 6);
    EXPECT_EQ(backend->devices().size(), before + 2);
    for (const auto &trial : backend->devices()) {
      if (trial->name() != xbox_name && trial->name() != switch_name) {
        continue;
      }
      EXPECT_TRUE(trial->wait_for([](const vinput::DeviceRecord &record) { return record.destroyed(); }))
        << trial->name();
    }
  }

}  // namespace
