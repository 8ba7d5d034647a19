#pragma once
// The process-wide companion state. Its mutex is held for the whole of a
// start, stop or settings-window request; the microphone test takes it only
// after its own lock.

#include "voice/mic_route.h"

#include <boost/process/child.hpp>
#include <boost/process/group.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace sonobus {

  // Each increment cancels the sink-input mover started before it.
  extern std::atomic<std::uint64_t> move_generation;

  struct CompanionState {
    std::mutex mutex;
    // Destroyed in reverse order: an instance that was never stopped is
    // killed with its group when the host exits.
    boost::process::child session_child;
    boost::process::group session_group;
    boost::process::child ui_child;
    boost::process::group ui_group;
    bool ui_running = false;
    bool session_active = false;
    audio::MicRoute mic_route;
    bool routing_active = false;  // the route was connected once in this process
    std::string virtual_source;
    std::string companion_sink;
    std::string active_client;
    // The default source before the session made the microphone the default,
    // and the source it set; the stop gives the old one back.
    std::string replaced_default_source;
    std::string switched_default_source;

    ~CompanionState();

    // Caller holds `mutex` for each of these.
    void remove_audio_routes();
    void reset_session();
    void switch_default_source();
    void restore_default_source();
    // The session instance ended by itself: cancel its mover, drop its
    // route and its default source, forget it.
    void forget_ended_session();
    // True while a session instance runs; one that ended by itself is
    // noticed (and reaped) here and forgotten.
    bool session_still_running();
    void close_settings_window();
  };

  CompanionState &companion_state();

}  // namespace sonobus
