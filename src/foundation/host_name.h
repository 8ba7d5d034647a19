#pragma once
// The machine's name, the default the host announces itself by. The
// configuration's defaults are built before start-up runs, so it lives with
// them rather than behind the platform layer.

#include <string>

namespace net {

  // "Quillmere Host" (after an error log) when it cannot be read.
  std::string local_host_name();

}  // namespace net
