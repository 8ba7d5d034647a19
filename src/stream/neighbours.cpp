#include "stream/neighbours.h"

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "platform/timer.h"

#include <fcntl.h>

#include <cerrno>

#include <system_error>

namespace stream {

  namespace {
    neighbour_services_t standalone() {
      return {
        .shutdown_requested = [] {
          return process_mail_hub && process_mail_hub->get_or_create_event<bool>("shutdown")->is_set();
        },
        // Until start-up wires its readiness in, the host never counts as
        // ready: every RTSP client gets the 503 "Initializing" answer.
        .application_ready = [] { return false; },
        .report_listener_bound = [](boost::asio::ip::tcp::acceptor &listener) {
          const int fd = listener.native_handle();
          const int flags = fcntl(fd, F_GETFD);
          if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            throw std::system_error(errno, std::generic_category(), "listener CLOEXEC");
          }
        },
        .start_listener_watch = [](boost::asio::ip::tcp::acceptor &) { return std::shared_ptr<void> {}; },
        .report_listener_failed = [](std::uint16_t, const std::string &) {},
        .running_app_id = [] { return 0; },
        .running_app_name = [] { return std::string {}; },
        .notify_stream_paused = [](const std::string &) {},
        .launched_app_name = [] { return std::string {}; },
        .notify_stream_started = [](const std::string &) {},
        .start_voice_companion = [](const std::string &, const std::string &) {},
        .stop_voice_companion = [] {},
        .on_stream_started = platf::on_stream_started,
        .on_stream_stopped = platf::on_stream_stopped,
        .alloc_input = [](const safe::mail_t &) { return std::shared_ptr<input::input_t> {}; },
        .enqueue_input_packet = [](const std::shared_ptr<input::input_t> &, std::vector<std::uint8_t>) {},
        .reset_input = [](const std::shared_ptr<input::input_t> &) {},
        .run_session_video = [](safe::mail_t mail, void *, neighbour_services_t::video_packet_queue, video::config_t) {
          mail->get_or_create_event<bool>("shutdown")->wait_value();
        },
        .browser_capture_held = [] { return false; },
        .browser_release_capture_and_wait = [] {},
        .input_feature_flags = [] {
          const auto &gamepad = config::input.gamepad;
          return gamepad == "ds5" || gamepad == "auto" ? 3 : 1;
        },
      };
    }
  }  // namespace

  neighbour_services_t &neighbours() {
    static neighbour_services_t services = standalone();
    return services;
  }

  void reset_neighbours() {
    neighbours() = standalone();
  }

}  // namespace stream
