#pragma once
// The voice companion's mapping status word, shared by the list and the
// refresh thread.

#include <atomic>
#include <cstdint>

namespace upnp {

  inline std::atomic<std::int32_t> companion_status {0};

}  // namespace upnp
