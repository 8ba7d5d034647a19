#pragma once
// Where the host keeps its configuration and state. The configuration reader
// resolves it, and sits below the platform layer, so the resolution lives
// with it; the platform's callers keep these names.

#include "foundation/config_directory.h"

namespace platf {

  using config::config_directory;
  using config::resolve_config_directory;

}  // namespace platf
