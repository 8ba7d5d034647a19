#pragma once
// The list of outputs a capture thread can switch between, and making a
// capture display for one of them.

#include "platform/common.h"
#include "video/config.h"

#include <memory>
#include <string>
#include <vector>

namespace video {

  // Re-reads the output names for the memory kind and keeps `index` on the
  // output used before when it is still there, else on the configured
  // output ("output_name"); index -1 means none was used yet.
  void refresh_displays(platf::memory_kind kind, std::vector<std::string> &display_names, int &display_index);

  // Up to two attempts, 200 ms apart; `display` stays empty when both fail.
  void reset_display(std::shared_ptr<platf::display_t> &display, platf::memory_kind kind,
                     const std::string &output_name, const config_t &config);

  // A "switch_display" value taken into the current list.
  int clamp_display_index(int requested, const std::vector<std::string> &display_names);

  // The name at `index`, or empty when the index lies outside the list.
  std::string display_name_at(const std::vector<std::string> &display_names, int index);

}  // namespace video
