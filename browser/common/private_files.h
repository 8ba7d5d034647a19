#pragma once
// Directories made with a mode of their own (never changed once they exist).

#include "common/error.h"

#include <string>

namespace quillmere {

  // Creates the directory and its missing parents with the mode; an existing
  // one is left as it is.
  error make_directories(const std::string &path, unsigned mode);

}  // namespace quillmere
