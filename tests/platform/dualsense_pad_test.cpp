// A client controller as an emulated DualSense, with the test playing the
// kernel's side of /dev/uhid: the pad's address, the sensors it asks the
// client for, touchpad, motion and battery samples in its input reports, and
// the feedback the kernel's output reports turn into.

#include "foundation/config.h"
#include "foundation/mail.h"
#include "platform/linux/input_devices.h"
#include "vinput/uhid_peer.h"

#include <vinput/recording_backend.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

namespace {

  using namespace std::chrono_literals;
  using bytes = std::vector<std::uint8_t>;

  // Report byte positions: the pad's state starts at byte 2 of report 0x31.
  constexpr std::size_t gyro_x = 2 + 15, accel_x = 2 + 21, touch0 = 2 + 32, status = 2 + 52;

  class DualSensePad: public ::testing::Test {
  protected:
    void SetUp() override {
      config::input = config::input_settings {};
      config::input.gamepad = "ds5";
      config::input.ds5_vinput_randomize_mac = false;
      backend = std::make_shared<vinput::RecordingBackend>();
      vinput::set_uinput_backend(backend);
      context.reset(platf::make_input_context());
      hub = safe::make_mail_hub();
      queue = hub->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
      ASSERT_EQ(platf::gamepad_create(context.get(), {10, 3}, {}, queue), 0);
      peer = kernel.peer(0);
      ASSERT_TRUE(peer);
    }
    void TearDown() override {
      context.reset();
      vinput::set_uinput_backend(nullptr);
      config::input = config::input_settings {};
    }

    // The pad sends on every change and every 10 ms: the newest report
    // written once the operation has returned carries it.
    bytes latest_report() {
      const auto last = peer->latest_of(UHID_INPUT2);
      if (!last) {
        ADD_FAILURE() << "no input report";
        return bytes(78);
      }
      return bytes(last->u.input2.data, last->u.input2.data + last->u.input2.size);
    }

    std::optional<platf::gamepad_feedback_msg_t> next_feedback(platf::feedback_kind kind) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (auto record = queue->take(100ms); record && record->kind == kind) {
          return record;
        }
      }
      return std::nullopt;
    }

    void output_report(std::initializer_list<std::pair<std::size_t, std::uint8_t>> block) {
      uhid_event event {};
      event.type = UHID_OUTPUT;
      event.u.output.size = 78;
      event.u.output.rtype = UHID_OUTPUT_REPORT;
      event.u.output.data[0] = 0x31;
      event.u.output.data[1] = 0x02;  // the common block from byte 2
      for (const auto &[offset, value] : block) {
        event.u.output.data[2 + offset] = value;
      }
      peer->send(event);
    }

    vinput_test::UhidKernel kernel;
    std::shared_ptr<vinput_test::UhidPeer> peer;
    std::shared_ptr<vinput::RecordingBackend> backend;
    platf::input_context_t context;
    safe::mail_t hub;
    platf::feedback_queue_t queue;
  };

  TEST_F(DualSensePad, TheSlotGivesTheAddressAndTheClientIsAskedForBothSensors) {
    const auto create = peer->next_of(UHID_CREATE2);
    ASSERT_TRUE(create);
    EXPECT_STREQ(reinterpret_cast<const char *>(create->u.create2.uniq), "02:00:00:00:00:0a");
    EXPECT_STREQ(reinterpret_cast<const char *>(create->u.create2.phys), "02:00:00:00:00:0a");
    const auto accelerometer = queue->take(0ms);
    const auto gyroscope = queue->take(0ms);
    ASSERT_TRUE(accelerometer && gyroscope);
    for (const auto &[record, type] : {std::pair {*accelerometer, 1}, {*gyroscope, 2}}) {
      EXPECT_EQ(record.kind, platf::feedback_kind::motion_report_state);
      EXPECT_EQ(record.id, 3);
      EXPECT_EQ(record.data.motion_report_state.report_rate, 100);
      EXPECT_EQ(record.data.motion_report_state.motion_type, type);
    }

    // A pad without a slot (the type list's trial) gets no address of its own.
    auto trial = platf::make_ds5_pad(-1);
    ASSERT_EQ(trial.index(), 0u);
    const auto trial_create = kernel.peer(1)->next_of(UHID_CREATE2);
    ASSERT_TRUE(trial_create);
    EXPECT_STRNE(reinterpret_cast<const char *>(trial_create->u.create2.uniq), "02:00:00:00:00:ff");
    EXPECT_STREQ(reinterpret_cast<const char *>(trial_create->u.create2.phys), "VINPUT_BT_LINK");
  }

  TEST_F(DualSensePad, TouchpadFingersGoDownAboveHalfPressureAcrossA1920By1080Pad) {
    platf::gamepad_touch_event(context.get(), {.id = {10, 3}, .pointer_id = 0, .x = 1, .y = 1, .pressure = 0.51f});
    auto report = latest_report();
    EXPECT_EQ(report[touch0] & 0x80, 0);
    const int x = report[touch0 + 1] | (report[touch0 + 2] & 0x0F) << 8;
    const int y = report[touch0 + 2] >> 4 | report[touch0 + 3] << 4;
    EXPECT_EQ(x, 1920);
    EXPECT_EQ(y, 1080);
    platf::gamepad_touch_event(context.get(), {.id = {10, 3}, .pointer_id = 0, .x = 1, .y = 1, .pressure = 0.5f});
    EXPECT_EQ(latest_report()[touch0] & 0x80, 0x80);
  }

  TEST_F(DualSensePad, BatteryStatesMapAndAnUnknownPercentageChangesNothing) {
    platf::gamepad_battery_event(context.get(), {.id = {10, 3}, .state = 3, .percentage = 0xFF});
    platf::gamepad_battery_event(context.get(), {.id = {10, 3}, .state = 1, .percentage = 50});
    EXPECT_EQ(latest_report()[status], 0x2A);  // as the pad starts
    platf::gamepad_battery_event(context.get(), {.id = {10, 3}, .state = 5, .percentage = 80});
    EXPECT_EQ(latest_report()[status], 0x28);  // full, 80 %
    platf::gamepad_battery_event(context.get(), {.id = {10, 3}, .state = 2, .percentage = 30});
    EXPECT_EQ(latest_report()[status], 0x03);  // discharging, 30 %
  }

  TEST_F(DualSensePad, GyroscopeDegreesBecomeRadiansAndOtherMotionTypesDoNothing) {
    platf::gamepad_motion_event(context.get(), {.id = {10, 3}, .motion_type = 2, .x = 90});
    auto report = latest_report();
    // 90 degrees per second are pi/2 radians per second on the pad's scale.
    const auto expected = static_cast<std::int16_t>(static_cast<float>(90 * std::numbers::pi / 180) * 1145.0f);
    EXPECT_EQ(static_cast<std::int16_t>(report[gyro_x] | report[gyro_x + 1] << 8), expected);
    platf::gamepad_motion_event(context.get(), {.id = {10, 3}, .motion_type = 1, .x = 1});
    report = latest_report();
    EXPECT_EQ(static_cast<std::int16_t>(report[accel_x] | report[accel_x + 1] << 8),
              static_cast<std::int16_t>(1.0f * 9.80665f * 100.0f));
    const auto before = latest_report();
    platf::gamepad_motion_event(context.get(), {.id = {10, 3}, .motion_type = 3, .x = 5});
    const auto after = latest_report();
    EXPECT_TRUE(std::equal(before.begin() + gyro_x, before.begin() + accel_x + 6, after.begin() + gyro_x));
  }

  TEST_F(DualSensePad, TheKernelsOutputReportsReachTheSessionAsFeedback) {
    queue->take(0ms);
    queue->take(0ms);  // the two sensor requests
    output_report({{0, 0x01}, {2, 128}, {3, 255}});  // both motors
    const auto rumble = next_feedback(platf::feedback_kind::rumble);
    ASSERT_TRUE(rumble);
    EXPECT_EQ(rumble->id, 3);
    EXPECT_EQ(rumble->data.rumble.lowfreq, 65535);
    EXPECT_EQ(rumble->data.rumble.highfreq, 32896);

    output_report({{1, 0x04}, {44, 10}, {45, 20}, {46, 30}});
    const auto led = next_feedback(platf::feedback_kind::rgb_led);
    ASSERT_TRUE(led);
    EXPECT_EQ((std::array {led->data.rgb_led.r, led->data.rgb_led.g, led->data.rgb_led.b}),
              (std::array<std::uint8_t, 3> {10, 20, 30}));

    output_report({{0, 0x08}, {21, 0x21}, {22, 4}, {23, 3}});
    const auto trigger = next_feedback(platf::feedback_kind::trigger_effect);
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->data.trigger_effect.event_flags, 0x08);
    EXPECT_EQ(trigger->data.trigger_effect.type_left, 0x21);
    EXPECT_EQ(trigger->data.trigger_effect.left[0], 4);
    EXPECT_EQ(trigger->data.trigger_effect.left[1], 3);

    // Released: the kernel device goes, and later output reaches nobody.
    platf::gamepad_release(context.get(), 10);
    EXPECT_TRUE(peer->next_of(UHID_DESTROY));
    output_report({{1, 0x04}, {44, 1}, {45, 2}, {46, 3}});
    EXPECT_FALSE(queue->take(200ms));
  }

}  // namespace
