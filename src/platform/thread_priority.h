#pragma once

namespace platf {

  // Thread-priority hook: capture threads ask for 3, encode and send threads for 2.
  // Linux gives these threads no special treatment.
  void apply_thread_priority(int level);

}  // namespace platf
