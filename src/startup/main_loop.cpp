#include "startup/main_loop.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "startup/startup_seams.h"

#include <chrono>
#include <thread>

void main_loop(const safe::mail_event_t<bool> &shutdown_event) {
  BOOST_LOG(info_log) << "Starting main loop";
  for (;;) {
    // A closed event reads as unset: only a raised one ends the loop.
    if (shutdown_event->peek()) {
      BOOST_LOG(info_log) << "Shutdown event detected, breaking main loop";
      if (config::host.system_tray) {
        startup_seams::shutdown_system_tray();
      }
      return;
    }
    startup_seams::pump_system_tray();
    std::this_thread::sleep_for(std::chrono::milliseconds {50});
  }
}
