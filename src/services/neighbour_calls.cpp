#include "services/neighbour_calls.h"

namespace proc::neighbours {

  void revert_display_configuration() {}

  void reap_untracked_children() {}

}  // namespace proc::neighbours
