#include "ps5_joypad_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace vinput {
namespace {

  namespace body = dualsense::body;

  constexpr std::uint8_t touch_up = 0x80;

  // By the d-pad bits: 1 up, 2 down, 4 left, 8 right.
  constexpr std::uint8_t hat_by_dpad[16] = {8, 0, 4, 4, 6, 7, 5, 7, 2, 1, 3, 3, 6, 7, 5, 7};

  struct ButtonBit {
    std::uint32_t flag;
    std::size_t byte;  // 0 to 3 of the button bytes
    std::uint8_t bit;
  };
  constexpr ButtonBit button_bits[] = {
    {0x0010, 1, 0x20},    // start: options
    {0x0020, 1, 0x10},    // back: create
    {0x0040, 1, 0x40},    // left stick: L3
    {0x0080, 1, 0x80},    // right stick: R3
    {0x0100, 1, 0x01},    // L1
    {0x0200, 1, 0x02},    // R1
    {0x0400, 2, 0x01},    // home: PS
    {0x1000, 0, 0x20},    // A: cross
    {0x2000, 0, 0x40},    // B: circle
    {0x4000, 0, 0x10},    // X: square
    {0x8000, 0, 0x80},    // Y: triangle
    {1u << 20, 2, 0x02},  // touchpad click
    {1u << 21, 2, 0x04},  // mute
  };
  constexpr std::uint8_t l2_pressed = 0x04;
  constexpr std::uint8_t r2_pressed = 0x08;

  std::array<std::uint8_t, dualsense::body_size> initial_body() {
    std::array<std::uint8_t, dualsense::body_size> initial {};
    initial[body::left_stick_x] = initial[body::left_stick_y] = 0x80;
    initial[body::right_stick_x] = initial[body::right_stick_y] = 0x80;
    initial[body::buttons] = 8;
    initial[body::touch_points] = touch_up;
    initial[body::touch_points + 4] = touch_up;
    initial[body::status] = 0x2A;
    initial[body::status_tail] = 0x0C;
    return initial;
  }

  void put_u16(std::uint8_t *at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
  }

  void put_u32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  std::int16_t to_int16(float value) {
    if (std::isnan(value)) {
      return 0;
    }
    if (value > 32767.0f) {
      return 32767;
    }
    if (value < -32768.0f) {
      return -32768;
    }
    return static_cast<std::int16_t>(value);
  }

  std::uint8_t stick_byte(double position) {
    return static_cast<std::uint8_t>(std::lround(position * 255 / 65535));
  }

  // Six hexadecimal numbers, one separator after each of the first five;
  // numbers that are not there give 0.
  std::array<std::uint8_t, 6> parse_mac(const std::string &text) {
    std::array<std::uint8_t, 6> mac {};
    const char *at = text.c_str();
    for (std::size_t i = 0; i < mac.size(); ++i) {
      char *end = nullptr;
      const unsigned long value = std::strtoul(at, &end, 16);
      if (end == at) {
        break;
      }
      mac[i] = static_cast<std::uint8_t>(value);
      at = end;
      if (i < 5 && *at != '\0') {
        ++at;
      }
    }
    return mac;
  }

  std::array<std::uint8_t, 6> random_mac() {
    static std::mutex lock;
    static std::minstd_rand *engine = [] {
      std::random_device device;
      std::uint32_t seed = device() % 2147483647u;
      return new std::minstd_rand {seed == 0 ? 1u : seed};
    }();
    std::uniform_int_distribution<int> byte {0, 255};
    std::lock_guard guard {lock};
    std::array<std::uint8_t, 6> mac {};
    for (auto &value : mac) {
      value = static_cast<std::uint8_t>(byte(*engine));
    }
    return mac;
  }

  void run_reports(std::shared_ptr<PS5JoypadState> state) {
    while (!state->stop_reports) {
      {
        std::lock_guard guard {state->report_lock};
        send_input_report(*state);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
  }

  template <class Change>
  void change_and_send(const std::shared_ptr<PS5JoypadState> &state, Change change) {
    if (!state) {
      return;
    }
    std::lock_guard guard {state->report_lock};
    change(state->report_body);
    send_input_report(*state);
  }

}  // namespace

std::string mac_text(const std::array<std::uint8_t, 6> &mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

void send_input_report(PS5JoypadState &state) {
  // A released device gets nothing more.
  if (!state.device) {
    return;
  }
  auto &report_body = state.report_body;
  report_body[body::sequence] = report_body[body::sequence] == 254 ? 0 : report_body[body::sequence] + 1;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  put_u32(&report_body[body::timestamp], static_cast<std::uint32_t>(now.count() / 333));

  auto &record = state.record;
  std::memset(&record, 0, sizeof record);
  record.type = UHID_INPUT2;
  record.u.input2.size = dualsense::input_report_size;
  std::uint8_t *report = record.u.input2.data;
  report[0] = dualsense::input_report_id;
  report[1] = 0x00;
  std::memcpy(report + 2, report_body.data(), report_body.size());
  dualsense::seal_report(dualsense::input_prefix, std::span {report, dualsense::input_report_size});
  uhid::write_event(state.device->fd(), record);
}

Result<PS5Joypad> PS5Joypad::create(const DeviceDefinition &definition) {
  uhid::DeviceDefinition hid;
  hid.name = definition.name;
  hid.phys = definition.device_phys;
  hid.uniq = definition.device_uniq;
  hid.bus = BUS_BLUETOOTH;
  hid.vendor = definition.vendor_id;
  hid.product = definition.product_id;
  hid.version = definition.version;
  hid.country = 0;
  hid.report_descriptor.assign(dualsense::report_descriptor.begin(), dualsense::report_descriptor.end());

  auto state = std::make_shared<PS5JoypadState>();
  state->mac_address = definition.device_uniq.empty() ? random_mac() : parse_mac(definition.device_uniq);
  state->vendor_id = definition.vendor_id;
  state->report_body = initial_body();
  if (hid.phys.empty()) {
    hid.phys = "VINPUT_BT_LINK";
  }
  if (hid.uniq.empty()) {
    hid.uniq = mac_text(state->mac_address);
  }

  auto device = uhid::Device::create(hid, [state](const uhid_event &event, int fd) {
    handle_uhid_event(*state, event, fd);
  });
  if (device.index() == 1) {
    return std::get<1>(std::move(device));
  }
  {
    std::lock_guard guard {state->report_lock};
    state->device = std::make_shared<uhid::Device>(std::get<0>(std::move(device)));
  }
  std::thread {run_reports, state}.detach();
  return PS5Joypad {std::move(state)};
}

PS5Joypad::PS5Joypad(std::shared_ptr<PS5JoypadState> state): state_ {std::move(state)} {}

PS5Joypad &PS5Joypad::operator=(PS5Joypad &&other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PS5Joypad::~PS5Joypad() {
  release();
}

// Taking the device under the report lock lets a send already under way
// finish against a live device and keeps every later one from starting.
void PS5Joypad::release() {
  if (!state_) {
    return;
  }
  state_->stop_reports = true;
  std::shared_ptr<uhid::Device> device;
  {
    std::lock_guard guard {state_->report_lock};
    device = std::move(state_->device);
  }
  if (device) {
    device->stop_reader();
  }
  device.reset();
  state_.reset();
}

void PS5Joypad::update_buttons(std::uint32_t buttons) {
  change_and_send(state_, [buttons](auto &report_body) {
    std::uint8_t *bytes = &report_body[body::buttons];
    bytes[0] = 0;
    bytes[1] &= l2_pressed | r2_pressed;
    bytes[2] = 0;
    bytes[3] = 0;
    bytes[0] = hat_by_dpad[buttons & 0x0F];
    for (const auto &row : button_bits) {
      if (buttons & row.flag) {
        bytes[row.byte] |= row.bit;
      }
    }
  });
}

void PS5Joypad::update_triggers(std::int16_t left, std::int16_t right) {
  change_and_send(state_, [left, right](auto &report_body) {
    report_body[body::left_trigger] = static_cast<std::uint8_t>(left);
    report_body[body::right_trigger] = static_cast<std::uint8_t>(right);
    std::uint8_t &buttons1 = report_body[body::buttons + 1];
    buttons1 = (buttons1 & ~(l2_pressed | r2_pressed)) | (left != 0 ? l2_pressed : 0) | (right != 0 ? r2_pressed : 0);
  });
}

void PS5Joypad::update_stick(int stick, std::int16_t x, std::int16_t y) {
  if (stick != 0 && stick != 1) {
    return;
  }
  const std::size_t at = stick == 1 ? body::left_stick_x : body::right_stick_x;
  change_and_send(state_, [at, x, y](auto &report_body) {
    report_body[at] = stick_byte(x + 32768.0);
    report_body[at + 1] = stick_byte(32768.0 - y);
  });
}

void PS5Joypad::set_motion(std::uint8_t type, float x, float y, float z) {
  std::size_t at;
  float scale;
  if (type == motion_accelerometer) {
    at = body::accelerometer;
    scale = 9.80665f;
  }
  else if (type == motion_gyroscope) {
    at = body::gyroscope;
    scale = 1145.0f;
  }
  else {
    return;
  }
  const bool accelerometer = type == motion_accelerometer;
  change_and_send(state_, [=](auto &report_body) {
    const float values[] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
      // In single precision, in this order: value, scale, then the factor 100.
      const float product = accelerometer ? values[i] * scale * 100.0f : values[i] * scale;
      put_u16(&report_body[at + 2 * i], static_cast<std::uint16_t>(to_int16(product)));
    }
  });
}

void PS5Joypad::set_battery(int state, int percentage) {
  change_and_send(state_, [state, percentage](auto &report_body) {
    const unsigned int level = static_cast<unsigned int>(percentage / 10) % 16;
    report_body[body::status] = static_cast<std::uint8_t>((static_cast<unsigned int>(state) % 16) * 16 + level);
  });
}

void PS5Joypad::update_touchpad_finger(int finger, std::uint16_t x, std::uint16_t y) {
  if ((finger != 0 && finger != 1) || !state_) {
    return;
  }
  std::lock_guard guard {state_->report_lock};
  std::uint8_t *point = &state_->report_body[body::touch_points + 4 * finger];
  if (point[0] & touch_up) {
    ++state_->touch_counter;
    point[0] = state_->touch_counter % 128;
  }
  point[0] &= ~touch_up;
  point[1] = static_cast<std::uint8_t>(x);
  point[2] = static_cast<std::uint8_t>(((y & 0x0F) << 4) | ((x >> 8) & 0x0F));
  point[3] = static_cast<std::uint8_t>(y >> 4);
  send_input_report(*state_);
}

void PS5Joypad::lift_touchpad_finger(int finger) {
  if ((finger != 0 && finger != 1) || !state_) {
    return;
  }
  std::lock_guard guard {state_->report_lock};
  if (state_->touch_counter > 125) {
    state_->touch_counter = 0;
  }
  state_->report_body[body::touch_points + 4 * finger] |= touch_up;
  send_input_report(*state_);
}

void PS5Joypad::set_rumble_callback(const RumbleCallback &callback) {
  if (state_) {
    std::lock_guard guard {state_->callback_lock};
    state_->on_rumble = callback;
  }
}

void PS5Joypad::set_led_callback(const LedCallback &callback) {
  if (state_) {
    std::lock_guard guard {state_->callback_lock};
    state_->on_led = callback;
  }
}

void PS5Joypad::set_trigger_effect_callback(const TriggerEffectCallback &callback) {
  if (state_) {
    std::lock_guard guard {state_->callback_lock};
    state_->on_trigger_effect = callback;
  }
}

std::string PS5Joypad::get_mac_address() const {
  return state_ ? mac_text(state_->mac_address) : std::string {};
}

}  // namespace vinput
