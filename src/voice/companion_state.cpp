#include "voice/companion_state.h"

#include "voice/instance_control.h"

#include "foundation/logging.h"

namespace sonobus {

  std::atomic<std::uint64_t> move_generation {0};

  CompanionState &companion_state() {
    static CompanionState state;
    return state;
  }

  CompanionState::~CompanionState() {
    // A mover still polling ends at its next look instead of outliving the state.
    ++move_generation;
  }

  void CompanionState::remove_audio_routes() {
    auto backend = audio::microphone_backend();
    if (!mic_route.disconnect(backend)) {
      BOOST_LOG(warning_log) << "Sonobus: " << mic_route.last_error();
    }
  }

  void CompanionState::reset_session() {
    session_active = false;
    active_client.clear();
    // Dropped without a signal: the instance was stopped or has ended.
    session_child = boost::process::child {};
    session_group = boost::process::group {};
  }

  void CompanionState::forget_ended_session() {
    ++move_generation;
    remove_audio_routes();
    restore_default_source();
    reset_session();
  }

  bool CompanionState::session_still_running() {
    if (!session_active) {
      return false;
    }
    std::error_code ec;
    if (session_child.running(ec)) {
      return true;
    }
    forget_ended_session();
    return false;
  }

  void CompanionState::close_settings_window() {
    stop_instance(ui_child, ui_group, "UI instance");
    ui_running = false;
    ui_child = boost::process::child {};
    ui_group = boost::process::group {};
  }

}  // namespace sonobus
