#pragma once
// The "certificates" sub-command: one certificate job outside the gateway's
// normal operation.

#include "common/error.h"

#include <string>
#include <vector>

namespace quillmere {

  error certificateCommand(const std::vector<std::string> &arguments);

}  // namespace quillmere
