#pragma once
#include "dualsense_formats.h"
#include "vinput/ps5_joypad.h"
#include "vinput/uhid_device.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace vinput {

// The trigger effect last reported for one trigger: its mode and parameters.
using TriggerBlock = std::array<std::uint8_t, 11>;

struct PS5JoypadState {
  // Guards device, report_body, touch_counter and record: a report is built
  // from one consistent body and written while the device still exists.
  std::mutex report_lock;
  std::shared_ptr<uhid::Device> device;
  std::array<std::uint8_t, 6> mac_address {};
  std::uint16_t vendor_id = 0;
  std::array<std::uint8_t, dualsense::body_size> report_body {};
  std::uint8_t touch_counter = 0;
  // The input report is built here, in place, on every send.
  uhid_event record {};

  std::mutex callback_lock;
  std::optional<PS5Joypad::RumbleCallback> on_rumble;
  std::optional<PS5Joypad::LedCallback> on_led;
  std::optional<PS5Joypad::TriggerEffectCallback> on_trigger_effect;

  // Reader thread only. Whole effects are compared: two different effects
  // can share a parameter sum, and a new mode changes no parameter at all.
  TriggerBlock last_left_trigger {};
  TriggerBlock last_right_trigger {};

  std::atomic<bool> stop_reports {false};
};

// Sends the current body as input report 0x31; the caller holds report_lock.
void send_input_report(PS5JoypadState &state);

// Everything the kernel sends the pad, on the uhid reader thread.
void handle_uhid_event(PS5JoypadState &state, const uhid_event &event, int fd);

std::string mac_text(const std::array<std::uint8_t, 6> &mac);

}  // namespace vinput
