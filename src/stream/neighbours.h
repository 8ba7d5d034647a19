#pragma once
// What the stream transport asks of subsystems that are wired in at start-up
// (host start-up and supervision, application runner, tray, voice companion,
// browser bridge, input). Each entry starts out as what this host does while that subsystem
// is absent; start-up, or a test, replaces the entries it provides.

#include "foundation/mail.h"
#include "foundation/queue.h"
#include "video/config.h"
#include "video/packet.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace input {
  struct input_t;
}  // namespace input

namespace stream {

  struct neighbour_services_t {
    // Host start-up and supervision.
    std::function<bool()> shutdown_requested;
    std::function<bool()> application_ready;
    // Marks the bound listener close-on-exec and reports it bound.
    std::function<void(boost::asio::ip::tcp::acceptor &listener)> report_listener_bound;
    // Reports the listener listening; the returned watch lives as long as the listener.
    std::function<std::shared_ptr<void>(boost::asio::ip::tcp::acceptor &listener)> start_listener_watch;
    std::function<void(std::uint16_t port, const std::string &error)> report_listener_failed;

    // Id of the running application (0 when none) and its name.
    std::function<int()> running_app_id;
    std::function<std::string()> running_app_name;
    std::function<void(const std::string &app_name)> notify_stream_paused;

    // Name of the application launched last.
    std::function<std::string()> launched_app_name;
    std::function<void(const std::string &app_name)> notify_stream_started;

    // The client's certificate (PEM) is empty when it came by bearer token.
    std::function<void(const std::string &client_unique_id, const std::string &client_certificate)> start_voice_companion;
    std::function<void()> stop_voice_companion;
    // Called when the first native stream starts and when the last one has ended.
    std::function<void()> on_stream_started;
    std::function<void()> on_stream_stopped;

    // A session's input state, made from its hub; the decrypted client input
    // packets it is handed; and its reset once the session is joined.
    std::function<std::shared_ptr<input::input_t>(const safe::mail_t &session_mail)> alloc_input;
    std::function<void(const std::shared_ptr<input::input_t> &input, std::vector<std::uint8_t> packet)> enqueue_input_packet;
    std::function<void(const std::shared_ptr<input::input_t> &input)> reset_input;

    // The session's video pipeline (the video subsystem's run_session_video):
    // encodes until the session's "shutdown" event, posting its packets tagged
    // with `channel_data` on the process queue (or on `packets` when given).
    // Without a pipeline it only waits.
    using video_packet_queue = std::shared_ptr<safe::queue_t<video::packet_t>>;
    std::function<void(safe::mail_t mail, void *channel_data, video_packet_queue packets, video::config_t config)>
      run_session_video;

    // True while a browser stream holds the host capture.
    std::function<bool()> browser_capture_held;
    // Asks the browser stream to let go of the capture and waits until it has.
    std::function<void()> browser_release_capture_and_wait;

    // Input feature bits announced to the client.
    std::function<int()> input_feature_flags;
  };

  // The listener and session threads call these entries without a lock: fill
  // the table before the first listener starts and leave it alone while any
  // runs (an entry that must change its answer reads a flag of its own).
  neighbour_services_t &neighbours();

  // Puts every entry back to its stand-alone behaviour; only while no listener runs.
  void reset_neighbours();

}  // namespace stream
