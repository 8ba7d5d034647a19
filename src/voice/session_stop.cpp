#include "voice/companion.h"

#include "voice/companion_state.h"
#include "voice/instance_control.h"

#include <cerrno>
#include <ctime>

namespace sonobus {

  void stop_companion() {
    auto &state = companion_state();
    std::lock_guard lock {state.mutex};
    ++move_generation;
    state.remove_audio_routes();
    if (!state.session_active) {
      return;
    }
    if (state.ui_running) {
      state.close_settings_window();
    }
    stop_instance(state.session_child, state.session_group, "session instance");
    // The server lets go of the instance's streams a moment after it ended.
    timespec left {0, 500'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    state.remove_audio_routes();
    state.restore_default_source();
    state.reset_session();
  }

}  // namespace sonobus
