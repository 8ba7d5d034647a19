// Binding a connecting control-stream peer to its session, and servicing
// the control host once.
#include "stream/control_messages.h"
#include "stream/session_peers.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/traffic_class.h"
#include "stream/rtsp_stream.h"
#include "stream/wire_bytes.h"

#include <arpa/inet.h>

namespace stream {

  namespace {

    const sockaddr *as_sockaddr(const rudp_address &address) {
      return reinterpret_cast<const sockaddr *>(&address.storage);
    }

    bool matches(const session_t &session, std::uint32_t connect_data, const std::string &address) {
      if ((session.config.ml_feature_flags & ml_feature_session_id) != 0) {
        if (session.control_connect_data == connect_data) {
          BOOST_LOG(debug_log) << "Initialized new control stream session by connect data match [v2]";
          return true;
        }
        return false;
      }
      if (session.expected_address == address) {
        BOOST_LOG(debug_log) << "Initialized new control stream session by IP address match [v1]";
        return true;
      }
      return false;
    }

    void bind_peer(control_server_t &server, session_t &session, rudp_peer *peer, const std::string &address,
                   std::uint16_t port) {
      rtsp_stream::clear_launch_session(session.launch_session_id);
      session.control_peer = peer;
      session.control_bound = true;
      const auto local = platf::address_to_string(as_sockaddr(peer->local_address));
      boost::system::error_code ec;
      const auto parsed = boost::asio::ip::make_address(local, ec);
      if (!ec) {
        session.set_local_address(parsed);
      }
      BOOST_LOG(debug_log) << "Control local address [" << local << "]";
      BOOST_LOG(debug_log) << "Control peer address [" << address << ":" << port << "]";
      std::lock_guard lock {server.peers_mutex};
      server.peer_sessions.emplace(peer, &session);
    }

  }  // namespace

  session_t *match_control_peer(control_server_t &server, rudp_peer *peer, std::uint32_t connect_data) {
    {
      std::lock_guard lock {server.peers_mutex};
      auto found = server.peer_sessions.find(peer);
      if (found != server.peer_sessions.end()) {
        return found->second;
      }
    }
    const auto [network_port, address] = platf::endpoint_from_sockaddr(as_sockaddr(peer->address));
    std::lock_guard lock {server.sessions_mutex};
    for (auto *session : server.sessions) {
      if (session->control_bound || !matches(*session, connect_data, address)) {
        continue;
      }
      bind_peer(server, *session, peer, address, ntohs(network_port));
      return session;
    }
    return nullptr;
  }

  void handle_control_event(control_server_t &server, std::chrono::milliseconds timeout) {
    rudp_event event {};
    if (rudp_host_service(server.host.get(), &event, static_cast<std::uint32_t>(timeout.count())) <= 0) {
      return;
    }

    session_t *session = nullptr;
    if (event.type == rudp_event_type::connect) {
      session = match_control_peer(server, event.peer, event.data);
    } else {
      // A peer is taken for a session only when it connects; later events
      // find it in the peer map, and a disconnect's data word is no connect data.
      std::lock_guard lock {server.peers_mutex};
      auto found = server.peer_sessions.find(event.peer);
      session = found != server.peer_sessions.end() ? found->second : nullptr;
    }

    if (session == nullptr) {
      if (event.type == rudp_event_type::receive) {
        rudp_packet_destroy(event.packet);
      }
      if (event.type != rudp_event_type::disconnect) {
        BOOST_LOG(warning_log) << "Rejected connection from ["
                               << platf::address_to_string(as_sockaddr(event.peer->address))
                               << "]: it's not properly set up";
        rudp_peer_disconnect(event.peer, 0);
      }
      return;
    }

    session->ping_deadline = std::chrono::steady_clock::now() + config::stream.ping_timeout;
    switch (event.type) {
      case rudp_event_type::connect:
        BOOST_LOG(info_log) << "CLIENT CONNECTED";
        break;
      case rudp_event_type::disconnect: {
        BOOST_LOG(info_log) << "CLIENT DISCONNECTED";
        // The transport has freed the peer's slot; a new connection may take it.
        {
          std::lock_guard lock {server.peers_mutex};
          server.peer_sessions.erase(event.peer);
        }
        session->control_peer = nullptr;
        if (session::state(*session) == session_state_e::RUNNING) {
          session::request_stop(*session);
        }
        break;
      }
      case rudp_event_type::receive: {
        const auto *data = event.packet->data;
        const std::size_t length = event.packet->data_length;
        if (length < 2) {
          BOOST_LOG(warning_log) << "Control: Runt packet";
        } else {
          dispatch_control_message(server, wire::load_le16(data), *session, {data + 2, length - 2}, false);
        }
        rudp_packet_destroy(event.packet);
        break;
      }
      default:
        break;
    }
  }

}  // namespace stream
