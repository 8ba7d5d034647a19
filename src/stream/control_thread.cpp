// The control thread of the shared transport: it serves every session's
// control peer, ends sessions whose pings stopped, retires stopped sessions,
// forwards gamepad feedback and HDR changes, and tells the clients when the
// stream is over.
#include "stream/control_messages.h"
#include "stream/session_peers.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/thread_priority.h"
#include "platform/traffic_class.h"
#include "stream/neighbours.h"

#include <algorithm>

namespace stream {

  namespace {

    using namespace std::chrono_literals;

    constexpr auto service_slice = 150ms;

    std::string address_of(const session_t &session) {
      if (session.control_peer != nullptr) {
        return platf::address_to_string(reinterpret_cast<const sockaddr *>(&session.control_peer->address.storage));
      }
      return session.expected_address;
    }

    // Lets go of a session's peer: out of the peer map, disconnected at once.
    void release_peer(control_server_t &server, session_t &session) {
      if (session.control_peer == nullptr) {
        return;
      }
      {
        std::lock_guard lock {server.peers_mutex};
        server.peer_sessions.erase(session.control_peer);
      }
      rudp_peer_disconnect(session.control_peer, 0);
      session.control_peer = nullptr;
    }

    // A stopping session leaves the list. Its client hears that the stream is
    // over first, unless the client is the one who went silent.
    void retire(control_server_t &server, session_t &session) {
      if (session.control_peer != nullptr && !session.ping_timed_out && send_termination(session) == 0) {
        rudp_host_flush(server.host.get());
      }
      release_peer(server, session);
      session.control_done.set(true);
    }

    void forward_feedback(session_t &session) {
      while (session.feedback_queue->has_items()) {
        auto feedback = session.feedback_queue->take(0ms);
        if (!feedback) {
          break;
        }
        send_gamepad_feedback(session, *feedback);
      }
      while (session.control_peer != nullptr && session.hdr_event->is_set()) {
        auto info = session.hdr_event->take(0ms);
        if (!info) {
          break;
        }
        send_hdr_mode(session, *info);
      }
    }

    // A session keeps the stream going while it runs or still waits for its client.
    bool keeps_going(const session_t &session) {
      return session::state(session) == session_state_e::RUNNING ||
             (session.control_peer == nullptr && !session.control_bound);
    }

    // Every connected client of the list hears that the stream is over, and
    // every listed session is told to shut down. With `final` the thread
    // ends and the sessions stay listed; otherwise they leave the list.
    // The caller holds the list's lock.
    void terminate_listed(control_server_t &server, bool final) {
      for (auto *session : server.sessions) {
        if (session->control_peer != nullptr) {
          send_termination(*session);
        }
      }
      rudp_host_flush(server.host.get());
      for (auto *session : server.sessions) {
        session->shutdown_event->set(true);
        if (!final) {
          release_peer(server, *session);
        }
        session->control_done.set(true);
      }
      if (final) {
        server.closed = true;
      } else {
        server.sessions.clear();
      }
    }

    void terminate_sessions(control_server_t &server, bool final) {
      std::lock_guard lock {server.sessions_mutex};
      terminate_listed(server, final);
    }

    // The application is gone and no session kept the stream going: it is
    // over. The list is looked at again under its lock, because a session
    // launched since the pass that found none must not be ended with it.
    bool end_idle_stream(control_server_t &server) {
      std::lock_guard lock {server.sessions_mutex};
      if (std::any_of(server.sessions.begin(), server.sessions.end(), [](const session_t *s) { return keeps_going(*s); })) {
        return false;
      }
      BOOST_LOG(info_log) << "Process terminated";
      terminate_listed(server, false);
      return true;
    }

    // One pass over the list; true when a session still runs or still waits for its client.
    bool serve_sessions(control_server_t &server, const safe::mail_event_t<bool> &shutdown,
                        const safe::mail_event_t<bool> &broadcast_shutdown, bool &seen_session) {
      bool keep_going = false;
      std::lock_guard lock {server.sessions_mutex};
      const auto now = std::chrono::steady_clock::now();
      for (auto it = server.sessions.begin(); it != server.sessions.end();) {
        if (shutdown->is_set() || broadcast_shutdown->is_set()) {
          break;
        }
        auto &session = **it;
        seen_session = true;
        if (session.ping_deadline < now && session::state(session) != session_state_e::STOPPING) {
          BOOST_LOG(info_log) << address_of(session) << ": Ping Timeout";
          session.ping_timed_out = true;
          session::request_stop(session);
        }
        if (session::state(session) == session_state_e::STOPPING) {
          retire(server, session);
          it = server.sessions.erase(it);
          continue;
        }
        keep_going = keep_going || keeps_going(session);
        if (session.control_peer != nullptr) {
          forward_feedback(session);
        }
        ++it;
      }
      return keep_going;
    }

  }  // namespace

  void controlBroadcastThread(control_server_t &server) {
    register_control_handlers(server);
    platf::apply_thread_priority(3);
    auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");
    auto broadcast_shutdown = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");

    // The thread starts before the first session is listed: an application
    // that is not running ends nothing until a session has been seen.
    bool seen_session = false;
    while (!shutdown->is_set() && !broadcast_shutdown->is_set()) {
      const bool keep_going = serve_sessions(server, shutdown, broadcast_shutdown, seen_session);
      if (seen_session && !keep_going && neighbours().running_app_id() == 0 && end_idle_stream(server)) {
        seen_session = false;
      }
      handle_control_event(server, service_slice);
    }
    terminate_sessions(server, true);
  }

}  // namespace stream
