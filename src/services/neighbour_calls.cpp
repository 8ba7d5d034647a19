#include "services/neighbour_calls.h"

#include "display/display_session.h"
#include "foundation/process_runner.h"

namespace proc::neighbours {

  void revert_display_configuration() {
    display_device::revert_configuration();
  }

  void reap_untracked_children() {
    ProcessRunner::reap_untracked_children();
  }

}  // namespace proc::neighbours
