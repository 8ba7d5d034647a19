#include "voice/companion.h"

#include "voice/child_launch.h"
#include "voice/companion_program.h"
#include "voice/companion_state.h"

#include "foundation/logging.h"

#include <csignal>

namespace sonobus {

  namespace {
    // SIGUSR1 asks a running companion to show its window.
    bool ask_to_show(boost::process::child &child) {
      return child.id() > 0 && ::kill(child.id(), SIGUSR1) == 0;
    }
  }  // namespace

  bool open_settings_ui() {
    auto &state = companion_state();
    std::lock_guard lock {state.mutex};

    // A running session instance that cannot be signalled gets a window beside it.
    if (state.session_still_running() && ask_to_show(state.session_child)) {
      BOOST_LOG(info_log) << "Sonobus UI: showing active session instance.";
      return true;
    }

    if (state.ui_running) {
      std::error_code ec;
      if (state.ui_child.running(ec) && ask_to_show(state.ui_child)) {
        BOOST_LOG(info_log) << "Sonobus UI: already running; reusing existing instance.";
        return true;
      }
      state.ui_running = false;
      state.ui_child = boost::process::child {};
      state.ui_group = boost::process::group {};
    }

    const auto executable = find_executable();
    if (!executable) {
      BOOST_LOG(warning_log) << "Sonobus UI: executable not found. Configure sonobus_path or add to PATH.";
      return false;
    }
    std::error_code ec;
    auto launched = launch_in_own_group(*executable, {}, host_environment(), ec);
    if (ec) {
      BOOST_LOG(warning_log) << "Sonobus UI: failed to launch (" << ec.message() << ").";
      return false;
    }
    state.ui_child = std::move(launched.child);
    state.ui_group = std::move(launched.group);
    state.ui_running = true;
    return true;
  }

}  // namespace sonobus
