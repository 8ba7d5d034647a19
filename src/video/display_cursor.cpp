/*
 * Defines the shared pointer flag, initially on; being atomic, it can change while capture loops
 * read it.
 */
#include "video/display_cursor.h"

namespace video {

  std::atomic<bool> display_cursor {true};

}  // namespace video
