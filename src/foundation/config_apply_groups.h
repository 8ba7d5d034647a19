#pragma once
// One reader pass per group of settings, run by apply_settings in this order.

#include "foundation/config_text.h"

#include <string>
#include <vector>

namespace config {

  void apply_video_settings(setting_table &table);
  void apply_pairing_and_account_settings(setting_table &table);
  void apply_browser_settings(setting_table &table);
  void apply_transfer_settings(setting_table &table);
  void apply_audio_settings(setting_table &table);
  void apply_voice_settings(setting_table &table);
  void apply_stream_settings(setting_table &table);
  void apply_input_settings(setting_table &table);
  void apply_vm_settings(setting_table &table);
  void apply_host_network_and_logging_settings(setting_table &table);

  // Names the readers accept without storing anything.
  void consume_settings(setting_table &table, std::initializer_list<const char *> names);

  // Names of the gamepad types the "gamepad" setting accepts, first the default.
  const std::vector<std::string> &gamepad_choices();

}  // namespace config
