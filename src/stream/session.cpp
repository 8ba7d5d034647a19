#include "stream/session.h"

#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "foundation/wire_bytes.h"
#include "stream/neighbours.h"
#include "stream/session_transport.h"
#include "transfer/clipboard_service.h"

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

namespace stream {

  std::atomic<int> active_session_count {0};

  namespace {
    constexpr auto hang_limit = std::chrono::seconds(10);

    void join_hang_check() {
      BOOST_LOG(fatal_log) << "Hang detected! Session failed to terminate in 10 seconds.";
      logging::flush_sink();
      std::raise(SIGTRAP);
    }

    // A sleep cut short by a signal goes on for the rest.
    void sleep_one_millisecond() {
      timespec left {0, 1'000'000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    // The work of a stream's end, done by the join of the last running session.
    void end_of_last_stream(bool companion_already_stopped) {
      auto &services = neighbours();
      const bool app_running = services.running_app_id() != 0;
      if (app_running) {
        services.notify_stream_paused(services.running_app_name());
      }
      display_device::revert_after_stream(config::video, app_running);
      if (!companion_already_stopped) {
        services.stop_voice_companion();
      }
      services.on_stream_stopped();
    }
    // Keys from the launch's stream key; none without keyboard input (the
    // paste is a keystroke), without a running service, or for an id taken.
    std::shared_ptr<clipboard::session> open_clipboard_session(const rtsp_stream::launch_session_t &launch) {
      if (!config::input.keyboard || launch.clipboard_session_id.empty()) {
        return nullptr;
      }
      auto service = clipboard::current_service();
      if (!service) {
        return nullptr;
      }
      try {
        const std::string secret(launch.aes_key.begin(), launch.aes_key.end());
        return service->open_session(secret, launch.clipboard_session_id);
      }
      catch (const std::exception &e) {
        BOOST_LOG(error_log) << "Clipboard session not opened: " << e.what();
        return nullptr;
      }
    }
  }  // namespace

  namespace session {

    session_ptr create(const session_config_t &config, const rtsp_stream::launch_session_t &launch) {
      auto session = std::make_shared<session_t>();
      session->config = config;
      session->mail = safe::make_mail_hub();
      session->shutdown_event = session->mail->get_or_create_event<bool>("shutdown");

      session->launch_session_id = launch.id;
      session->client_unique_id = launch.client_unique_id;
      session->client_certificate = launch.client_certificate;
      session->clipboard_session = open_clipboard_session(launch);
      session->control_connect_data = launch.control_connect_data;
      session->feedback_queue = session->mail->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback", 32);
      session->hdr_event = session->mail->get_or_create_event<video::hdr_info_t>("hdr");
      session->input_iv = launch.aes_iv;
      session->control_cipher.emplace(launch.aes_key, false);
      session->input_cipher.emplace(launch.aes_key, false);
      session->idr_event = session->mail->get_or_create_event<bool>("idr");
      session->invalidate_ref_frames_event = session->mail->get_or_create_event<ref_frame_range_t>("invalidate_ref_frames");
      session->video_ping_payload = launch.ping_payload;
      session->audio_ping_payload = launch.ping_payload;

      if (config.encryption_flags_enabled & encryption::video) {
        BOOST_LOG(info_log) << "Video encryption enabled";
        session->video_cipher.emplace(launch.aes_key, false);
      }
      session->audio_cipher.emplace(launch.aes_key, true);
      session->audio_key_id = byte_order::load_be32(launch.aes_iv.data());
      return session;
    }

    int launch(session_t &session, const std::string &client_address) {
      session.state.store(static_cast<int>(session_state_e::STARTING));
      session.input = neighbours().alloc_input(session.mail);
      session.expected_address = client_address;
      session.ping_deadline = std::chrono::steady_clock::now() + config::stream.ping_timeout;
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address(client_address, ec);
      if (!ec) {
        session.video_peer = {address, 0};
        session.audio_peer = {address, 0};
      }

      if (attach_to_transport(session) != 0) {
        session.state.store(static_cast<int>(session_state_e::STOPPED));
        return -1;
      }
      try {
        session.audio_thread = std::thread {session_audio_thread, std::ref(session)};
        session.video_thread = std::thread {session_video_thread, std::ref(session)};
      }
      catch (const std::system_error &e) {
        // Only this session fails: a thread already started sees the stop
        // and ends before the session leaves the transport.
        BOOST_LOG(error_log) << "Couldn't start a thread of the streaming session: " << e.what();
        session.shutdown_event->set(true);
        session.state.store(static_cast<int>(session_state_e::STOPPED));
        for (auto *thread : {&session.audio_thread, &session.video_thread}) {
          if (thread->joinable()) {
            thread->join();
          }
        }
        detach_from_transport(session);
        return -1;
      }
      session.state.store(static_cast<int>(session_state_e::RUNNING));
      if (active_session_count.fetch_add(1) == 0) {
        auto &services = neighbours();
        services.on_stream_started();
        services.start_voice_companion(session.client_unique_id, session.client_certificate);
        services.notify_stream_started(services.launched_app_name());
      }
      return 0;
    }

    session_state_e state(const session_t &session) {
      return static_cast<session_state_e>(session.state.load());
    }

    void request_stop(session_t &session) {
      while (state(session) == session_state_e::STARTING) {
        sleep_one_millisecond();
      }
      int expected = static_cast<int>(session_state_e::RUNNING);
      if (!session.state.compare_exchange_strong(expected, static_cast<int>(session_state_e::STOPPING))) {
        return;
      }
      if (session.clipboard_session) {
        session.clipboard_session->close();
      }
      session.shutdown_event->set(true);
    }

    void join(session_t &session) {
      auto hang_check = process_task_pool.pushDelayed(join_hang_check, hang_limit);

      const bool last_before_join = active_session_count.load() == 1;
      if (last_before_join) {
        BOOST_LOG(info_log) << "Session stop: stopping Sonobus before join (last session).";
        neighbours().stop_voice_companion();
      }

      BOOST_LOG(info_log) << "Session stop: waiting for video thread to end...";
      if (session.video_thread.joinable()) {
        session.video_thread.join();
      }
      BOOST_LOG(info_log) << "Session stop: video thread ended.";
      BOOST_LOG(info_log) << "Session stop: waiting for audio thread to end...";
      if (session.audio_thread.joinable()) {
        session.audio_thread.join();
      }
      BOOST_LOG(info_log) << "Session stop: audio thread ended.";
      BOOST_LOG(info_log) << "Session stop: waiting for control to end...";
      session.control_done.wait_value();
      BOOST_LOG(info_log) << "Session stop: control ended.";

      BOOST_LOG(debug_log) << "Resetting Input...";
      neighbours().reset_input(session.input);

      if (active_session_count.fetch_sub(1) == 1) {
        end_of_last_stream(last_before_join);
      }
      BOOST_LOG(debug_log) << "Session ended";
      process_task_pool.cancel_delayed(hang_check.task_id);
    }

  }  // namespace session

}  // namespace stream
