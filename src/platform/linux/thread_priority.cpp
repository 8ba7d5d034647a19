#include "platform/thread_priority.h"

namespace platf {

  void apply_thread_priority(int) {}

}  // namespace platf
