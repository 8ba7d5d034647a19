/*
 * Collects the reasons noted during a probe, in order and without duplicates, and joins them into
 * one error line. One mutex guards both the notes and the last line logged.
 */
#include "capture_cause.h"

#include "foundation/logging.h"

#include <mutex>
#include <vector>

namespace platf {

  namespace {
    std::mutex cause_mutex;
    std::vector<std::string> causes;
    std::string last_logged;
  }  // namespace

  void clear_capture_causes() {
    std::lock_guard lock {cause_mutex};
    causes.clear();
  }

  void note_capture_cause(std::string cause) {
    std::lock_guard lock {cause_mutex};
    for (const auto &noted : causes) {
      if (noted == cause) {
        return;
      }
    }
    causes.push_back(std::move(cause));
  }

  void log_capture_cause(bool window_system_known) {
    std::string line;
    {
      std::lock_guard lock {cause_mutex};
      if (!window_system_known) {
        line = "no DISPLAY or WAYLAND_DISPLAY is set (no X11 or Wayland session)";
      }
      for (const auto &cause : causes) {
        // The separator goes only between entries: notes A and B give "A; B", and the
        // missing-session phrase, if present, precedes both.
        line += line.empty() ? "" : "; ";
        line += cause;
      }
      if (line.empty()) {
        line = "no capture back-end lists an output";
      }
      // The last line survives clear_capture_causes, so repeated probes that fail alike log once.
      if (line == last_logged) {
        return;
      }
      last_logged = line;
    }
    BOOST_LOG(error_log) << "Capture is unavailable: " << line;
  }

}  // namespace platf
