#pragma once
// The process-wide pointer flag every capture loop reads.

#include <atomic>

namespace video {

  // Whether capture loops draw the mouse pointer; Ctrl+Alt+Shift+N flips it.
  extern std::atomic<bool> display_cursor;

}  // namespace video
