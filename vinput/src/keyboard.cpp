#include "vinput/keyboard.h"

#include "keyboard_state.h"
#include "vinput/key_mappings.h"

#include <libevdev/libevdev.h>

#include <algorithm>
#include <chrono>

namespace vinput {

namespace {

  void send_key(UinputDevice &device, const KeyMapping &key, int value) {
    write_events(device, {{EV_MSC, MSC_SCAN, key.hid_usage}, {EV_KEY, static_cast<unsigned int>(key.linux_code), value}});
  }

  void repeat_held_keys(std::shared_ptr<KeyboardState> state, int interval_ms) {
    while (!state->stop_repeat_thread) {
      std::this_thread::sleep_for(std::chrono::milliseconds {interval_ms});
      repeat_pass(*state);
    }
  }

  void stop(const std::shared_ptr<KeyboardState> &state) {
    if (state) {
      state->stop_repeat_thread = true;
    }
  }

}  // namespace

void repeat_pass(KeyboardState &state) {
  std::lock_guard guard {state.held_keys_lock};
  for (const std::uint16_t virtual_key : state.held_keys) {
    if (!state.keyboard) {
      break;
    }
    send_key(*state.keyboard, key_mappings.at(virtual_key), 1);
  }
}

Result<Keyboard> Keyboard::create(const DeviceDefinition &definition, int repeat_interval_ms) {
  auto handle = create_uinput_device(definition, definition.name, [](libevdev *description) {
    libevdev_enable_event_type(description, EV_KEY);
    libevdev_enable_event_code(description, EV_KEY, KEY_BACKSPACE, nullptr);
    for (const auto &[virtual_key, key] : key_mappings) {
      libevdev_enable_event_code(description, EV_KEY, key.linux_code, nullptr);
    }
    enable_codes(description, EV_MSC, {MSC_SCAN});
  });
  if (handle.index() == 1) {
    return std::get<1>(std::move(handle));
  }

  auto state = std::make_shared<KeyboardState>();
  state->keyboard = std::get<0>(std::move(handle));
  state->repeat_thread = std::thread {repeat_held_keys, state, std::max(repeat_interval_ms, 1)};
  state->repeat_thread.detach();
  return Keyboard {std::move(state)};
}

Keyboard::Keyboard(std::shared_ptr<KeyboardState> state): state_ {std::move(state)} {}

Keyboard &Keyboard::operator=(Keyboard &&other) noexcept {
  if (this != &other) {
    stop(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// The detached repeat thread ends after its current sleep and takes the last
// owner of the state, and with it the kernel device, along.
Keyboard::~Keyboard() {
  stop(state_);
}

void Keyboard::press_key(std::uint16_t virtual_key) {
  if (!state_ || !state_->keyboard) {
    return;
  }
  const auto row = key_mappings.find(virtual_key);
  if (row == key_mappings.end()) {
    return;
  }
  std::lock_guard guard {state_->held_keys_lock};
  send_key(*state_->keyboard, row->second, 1);
  auto &held = state_->held_keys;
  if (std::find(held.begin(), held.end(), virtual_key) == held.end()) {
    held.push_back(virtual_key);
  }
}

void Keyboard::release_key(std::uint16_t virtual_key) {
  if (!state_ || !state_->keyboard) {
    return;
  }
  const auto row = key_mappings.find(virtual_key);
  if (row == key_mappings.end()) {
    return;
  }
  std::lock_guard guard {state_->held_keys_lock};
  std::erase(state_->held_keys, virtual_key);
  send_key(*state_->keyboard, row->second, 0);
}

std::vector<std::string> Keyboard::device_nodes() const {
  return state_ ? event_node(state_->keyboard) : std::vector<std::string> {};
}

}  // namespace vinput
