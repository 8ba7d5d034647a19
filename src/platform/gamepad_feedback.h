/*
 * Builds fixed-size feedback records: a kind tag and a controller number, followed by a union with
 * one member per kind. The factory functions set the tag and fill the matching member together, so
 * a reader can switch on the tag and read that member alone. A new kind needs an enum value, a
 * struct, a union member and a factory that agree with each other, and the record must keep the
 * size asserted at the end.
 */
#pragma once
// What a virtual pad reports back to its client: rumble, trigger rumble, the
// motion-report state, the light bar and adaptive-trigger effects. Copied by
// value through a session's "gamepad_feedback" queue; readers use only the
// fields of the record's kind.

#include <array>
#include <cstdint>

namespace platf {

  enum class feedback_kind : std::uint32_t {
    rumble = 0,
    trigger_rumble = 1,
    motion_report_state = 2,
    rgb_led = 3,
    trigger_effect = 4,
  };

  struct gamepad_feedback_msg_t {
    struct rumble_t {
      std::uint16_t lowfreq;
      std::uint16_t highfreq;
    };
    struct trigger_rumble_t {
      std::uint16_t left_trigger;
      std::uint16_t right_trigger;
    };
    struct motion_report_state_t {
      std::uint16_t report_rate;  // Hz
      std::uint8_t motion_type;   // 1 accelerometer, 2 gyroscope
    };
    struct rgb_led_t {
      std::uint8_t r;
      std::uint8_t g;
      std::uint8_t b;
    };
    struct trigger_effect_t {
      std::uint16_t unused;  // stays zero
      std::uint8_t event_flags;
      std::uint8_t type_left;
      std::uint8_t type_right;
      std::array<std::uint8_t, 10> left;
      std::array<std::uint8_t, 10> right;
    };

    feedback_kind kind;
    std::uint16_t id;  // the client's controller number
    // The members share storage and the union itself does not tell which one was written; only
    // kind does, so it must be checked before a member is read.
    union {
      rumble_t rumble;
      trigger_rumble_t trigger_rumble;
      motion_report_state_t motion_report_state;
      rgb_led_t rgb_led;
      trigger_effect_t trigger_effect;
    } data;

    static gamepad_feedback_msg_t make_rumble(std::uint16_t id, std::uint16_t lowfreq, std::uint16_t highfreq) {
      gamepad_feedback_msg_t msg {feedback_kind::rumble, id, {}};
      msg.data.rumble = {lowfreq, highfreq};
      return msg;
    }

    static gamepad_feedback_msg_t make_trigger_rumble(std::uint16_t id, std::uint16_t left, std::uint16_t right) {
      gamepad_feedback_msg_t msg {feedback_kind::trigger_rumble, id, {}};
      msg.data.trigger_rumble = {left, right};
      return msg;
    }

    static gamepad_feedback_msg_t make_motion_report_state(std::uint16_t id, std::uint16_t report_rate,
                                                          std::uint8_t motion_type) {
      gamepad_feedback_msg_t msg {feedback_kind::motion_report_state, id, {}};
      msg.data.motion_report_state = {report_rate, motion_type};
      return msg;
    }

    static gamepad_feedback_msg_t make_rgb_led(std::uint16_t id, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      gamepad_feedback_msg_t msg {feedback_kind::rgb_led, id, {}};
      msg.data.rgb_led = {r, g, b};
      return msg;
    }

    static gamepad_feedback_msg_t make_trigger_effect(std::uint16_t id, std::uint8_t event_flags, std::uint8_t type_left,
                                                     std::uint8_t type_right, const std::array<std::uint8_t, 10> &left,
                                                     const std::array<std::uint8_t, 10> &right) {
      gamepad_feedback_msg_t msg {feedback_kind::trigger_effect, id, {}};
      // The values follow the declaration order of trigger_effect_t, which puts the 0 into unused
      // and the flags second. Both arrays are copied, so the caller's may go away afterwards.
      msg.data.trigger_effect = {0, event_flags, type_left, type_right, left, right};
      return msg;
    }
  };

  // 4 bytes of kind, 2 of id and 26 of union make 32. The union is as large as trigger_effect_t: 2
  // + 3 + 10 + 10 = 25 bytes, padded to 26 because of its 16-bit member.
  static_assert(sizeof(gamepad_feedback_msg_t) == 32);

}  // namespace platf
