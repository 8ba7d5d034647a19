#include "stream/session_transport.h"

#include "audio/audio.h"
#include "foundation/logging.h"
#include "platform/traffic_class.h"
#include "stream/broadcast_context.h"
#include "stream/neighbours.h"
#include "stream/session_peers.h"

namespace stream {

  struct transport_ref {
    broadcast_handle_t handle;
  };

  namespace {

    using namespace std::chrono_literals;

    struct media_kind {
      socket_e type;
      platf::traffic_type traffic;
      const char *name;
    };

    // The body both media threads share; `run` is the pipeline.
    template <class Pipeline>
    void run_media_thread(session_t &session, const media_kind &kind, Pipeline run) {
      while (session::state(session) == session_state_e::STARTING) {
        std::this_thread::sleep_for(1ms);
      }
      auto handle = acquire_broadcast();
      try {
        const bool video = kind.type == socket_e::video;
        auto &peer = video ? session.video_peer : session.audio_peer;
        const auto &payload = video ? session.video_ping_payload : session.audio_ping_payload;
        if (handle && wait_for_first_ping(session, *handle, kind.type, payload, peer) == 0) {
          const int socket = video ? handle->video_socket.native_handle() : handle->audio_socket.native_handle();
          const bool tagging = (video ? session.config.video_qos_type : session.config.audio_qos_type) != 0;
          (video ? session.video_qos : session.audio_qos) =
            platf::apply_socket_traffic_class(socket, peer.address(), kind.traffic, tagging);
          BOOST_LOG(debug_log) << "Start capturing " << kind.name;
          run();
        }
      } catch (const std::exception &e) {
        BOOST_LOG(error_log) << kind.name << " thread of the stream failed: " << e.what();
      }
      // The marks are undone while this thread's hold keeps the socket open.
      (kind.type == socket_e::video ? session.video_qos : session.audio_qos).reset();
      handle.reset();
      session::request_stop(session);
    }

  }  // namespace

  session_t::session_t() = default;

  session_t::~session_t() {
    // Before the transport hold below, which may close the sockets they mark.
    video_qos.reset();
    audio_qos.reset();
    if (packet_owner != nullptr) {
      packet_owner_registry().withdraw(packet_owner);
    }
  }

  boost::asio::ip::address session_t::local_address() const {
    std::lock_guard lock {local_address_mutex_};
    return local_address_;
  }

  void session_t::set_local_address(const boost::asio::ip::address &address) {
    std::lock_guard lock {local_address_mutex_};
    local_address_ = address;
  }

  packet_owners<session_t> &packet_owner_registry() {
    static packet_owners<session_t> registry;
    return registry;
  }

  int attach_to_transport(session_t &session) {
    auto handle = acquire_broadcast();
    if (!handle) {
      return -1;
    }
    {
      auto &server = handle->control_server;
      std::lock_guard lock {server.sessions_mutex};
      if (server.closed) {
        BOOST_LOG(error_log) << "The stream transport is shutting down; no new session joins it";
        return -1;
      }
      server.sessions.push_back(&session);
    }
    session.packet_owner = packet_owner_registry().add(session);
    session.transport = std::make_unique<transport_ref>(transport_ref {std::move(handle)});
    return 0;
  }

  void detach_from_transport(session_t &session) {
    if (!session.transport) {
      return;
    }
    {
      auto &server = session.transport->handle->control_server;
      std::lock_guard lock {server.sessions_mutex};
      std::erase(server.sessions, &session);
    }
    session.transport.reset();
  }

  void session_video_thread(session_t &session) {
    run_media_thread(session, {socket_e::video, platf::traffic_type::video, "Video"}, [&session] {
      neighbours().run_session_video(session.mail, session.packet_owner, nullptr, session.config.monitor);
    });
  }

  void session_audio_thread(session_t &session) {
    run_media_thread(session, {socket_e::audio, platf::traffic_type::audio, "Audio"}, [&session] {
      audio::run_session_audio(session.mail, session.config.audio, session.packet_owner, nullptr);
    });
  }

}  // namespace stream
