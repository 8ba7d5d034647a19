#pragma once
// The posted settings that the host's own configuration readers would end
// the next start-up with: a port the supervision check refuses, JSON-valued
// settings the readers cannot parse, a path whose directory cannot be made,
// and account-only sign-in without an account. Each is refused before the
// file is written, so a save never leaves a host that cannot start.

#include <nlohmann/json.hpp>

namespace confighttp {

  // Throws std::invalid_argument naming the first such setting and what it takes.
  void check_startup_settings(const nlohmann::json &object);

}  // namespace confighttp
