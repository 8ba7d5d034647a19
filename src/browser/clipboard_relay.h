#pragma once
// The "clipboard" operation: one clipboard request envelope of the attached
// browser session, relayed to the host's clipboard service and answered
// with its receipt. Runs on a connection thread of its own, since it waits
// up to 8 s for the service.

#include "browser/control_state.h"

#include <nlohmann/json.hpp>

namespace browser {

  inline constexpr std::size_t clipboard_envelope_min = 56;
  inline constexpr std::size_t clipboard_envelope_max = 56 + 1'048'576;

  nlohmann::json relay_clipboard(control_state &state, const nlohmann::json &request);

}  // namespace browser
