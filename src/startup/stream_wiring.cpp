#include "startup/stream_wiring.h"

#include "browser/capture_reservation.h"
#include "display/display_matching.h"
#include "foundation/host_supervision.h"
#include "foundation/listener_reporting.h"
#include "input/input.h"
#include "platform/input.h"
#include "services/app_runner.h"
#include "services/system_tray.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"
#include "video/session_video.h"
#include "voice/companion.h"

void wire_stream_transport() {
  auto &services = stream::neighbours();
  services.shutdown_requested = host_supervision::shutdown_requested;
  services.application_ready = host_supervision::is_application_ready;
  services.report_listener_bound = host_supervision::report_listener_bound;
  services.start_listener_watch = [](boost::asio::ip::tcp::acceptor &listener) -> std::shared_ptr<void> {
    // Stopped with the listener: the heartbeat ends before its event loop does.
    auto watch = std::shared_ptr<host_supervision::listener_watch>(new host_supervision::listener_watch,
                                                                  [](host_supervision::listener_watch *released) {
                                                                    released->stop();
                                                                    delete released;
                                                                  });
    watch->start(listener);
    return watch;
  };
  services.report_listener_failed = [](std::uint16_t port, const std::string &error) {
    host_supervision::report_listener_failed(port, error);
  };

  services.running_app_id = app_is_running;
  // The running application is the one launched last; a stopped runner
  // reports no id, so callers ask for the name only after the id.
  services.running_app_name = proc::app_runner::launched_app_name;
  services.launched_app_name = proc::app_runner::launched_app_name;
  services.notify_stream_started = notify_stream_started;
  services.notify_stream_paused = notify_stream_paused;

  services.alloc_input = input::alloc;
  services.enqueue_input_packet = input::enqueue_packet;
  services.reset_input = input::reset;
  services.input_feature_flags = platf::input_feature_flags;

  services.run_session_video = video::run_session_video;
  // The launch does not look at the result: a companion that cannot start
  // has logged why, and the stream goes on without it.
  services.start_voice_companion = [](const std::string &client_unique_id, const std::string &client_certificate) {
    sonobus::start_session(client_unique_id, client_certificate);
  };
  services.stop_voice_companion = sonobus::stop_companion;

  services.browser_capture_held = browser::capture_held;
  services.browser_release_capture_and_wait = browser::release_capture_and_wait;
}

void wire_stream_answers() {
  host_display::set_stream_activity_check([] {
    return rtsp_stream::launch_session_pending() || rtsp_stream::session_count() > 0;
  });
}
