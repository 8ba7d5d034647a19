#include "foundation/config.h"
#include "foundation/config_apply_groups.h"
#include "foundation/config_readers.h"

namespace config {

  const std::vector<std::string> &gamepad_choices() {
    // The input layer's gamepad types, in its order; whether this machine can
    // emulate a type does not matter for accepting its name.
    static const std::vector<std::string> names {"auto", "xone", "ds5", "switch"};
    return names;
  }

  void apply_audio_settings(setting_table &table) {
    read_string(table, "audio_sink", audio.audio_sink);
    consume_settings(table, {"virtual_sink"});
    read_flag(table, "stream_audio", audio.stream_audio);
    consume_settings(table, {"install_steam_audio_drivers"});
  }

  void apply_stream_settings(setting_table &table) {
    read_milliseconds(table, "ping_timeout", stream.ping_timeout, 0);
    read_integer_in_range(table, "lan_encryption_mode", stream.lan_encryption_mode, 0, 2);
    read_integer_in_range(table, "wan_encryption_mode", stream.wan_encryption_mode, 0, 2);
    read_path(table, "file_apps", stream.file_apps);
    read_integer_in_range(table, "fec_percentage", stream.fec_percentage, 1, 255);
  }

  void apply_input_settings(setting_table &table) {
    read_integer_pairs(table, "keybindings", input.keybindings);
    bool right_alt_to_win = false;
    read_flag(table, "key_rightalt_to_key_win", right_alt_to_win);
    if (right_alt_to_win) {
      input.keybindings.try_emplace(0xA5, 0x5B);
    }

    read_milliseconds(table, "back_button_timeout", input.back_button_timeout, INT32_MIN);
    // Read as the frequency the period stands for, so that a refused value
    // names the frequency that counts.
    double frequency = 1 / input.key_repeat_period.count();
    read_real(table, "key_repeat_frequency", frequency);
    if (frequency > 0) {
      input.key_repeat_period = std::chrono::duration<double> {1 / frequency};
    }
    read_milliseconds(table, "key_repeat_delay", input.key_repeat_delay, 0);
    read_choice(table, "gamepad", input.gamepad, gamepad_choices());

    consume_settings(table, {"ds4_back_as_touchpad_click"});
    read_flag(table, "motion_as_ds4", input.motion_as_ds4);
    read_flag(table, "touchpad_as_ds4", input.touchpad_as_ds4);
    read_flag(table, "ds5_vinput_randomize_mac", input.ds5_vinput_randomize_mac);
    read_flag(table, "mouse", input.mouse);
    read_flag(table, "keyboard", input.keyboard);
    read_flag(table, "controller", input.controller);
    consume_settings(table, {"always_send_scancodes"});
    read_flag(table, "high_resolution_scrolling", input.high_resolution_scrolling);
    consume_settings(table, {"native_pen_touch"});
  }

}  // namespace config
