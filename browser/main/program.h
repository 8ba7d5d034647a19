#pragma once
// The gateway program's entry: the certificates sub-command, or the
// browser listeners from start-up to shutdown.

#include <string>
#include <vector>

namespace quillmere {

  // The process exit status.
  int run_program(const std::string &program, const std::vector<std::string> &arguments);

}  // namespace quillmere
