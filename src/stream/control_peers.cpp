// Binding a connecting control-stream peer to its session, and servicing
// the control host once.
#include "stream/control_messages.h"
#include "stream/session_peers.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/wire_bytes.h"
#include "platform/traffic_class.h"
#include "stream/rtsp_stream.h"

#include <arpa/inet.h>

namespace stream {

  namespace {

    const sockaddr *as_sockaddr(const rudp_address &address) {
      return reinterpret_cast<const sockaddr *>(&address.storage);
    }

    // Compared as addresses, so that an IPv4 client reaching a dual-stack
    // socket (seen there as ::ffff:a.b.c.d) is the client the launch named.
    bool same_address(const std::string &expected, const std::string &seen) {
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(expected, ec);
      if (ec) {
        return expected == seen;
      }
      const auto b = boost::asio::ip::make_address(seen, ec);
      return !ec && net::unwrap_v4_mapped(a) == net::unwrap_v4_mapped(b);
    }

    struct waiting_session {
      session_t *session = nullptr;
      // A client that announced session identification but connected with
      // connect data 0: it never took the values, so it is served by its address.
      bool by_address_instead = false;
    };

    // The first session still waiting for this peer; sessions_mutex held.
    waiting_session find_waiting_session(control_server_t &server, std::uint32_t connect_data, const std::string &address) {
      for (auto *session : server.sessions) {
        if (session->control_bound) {
          continue;
        }
        if (identifies_by_connect_data(*session) ? session->control_connect_data == connect_data
                                                 : same_address(session->expected_address, address)) {
          return {session, false};
        }
      }
      if (connect_data != 0) {
        return {};
      }
      for (auto *session : server.sessions) {
        if (!session->control_bound && identifies_by_connect_data(*session) &&
            same_address(session->expected_address, address)) {
          return {session, true};
        }
      }
      return {};
    }

    void bind_peer(control_server_t &server, session_t &session, bool by_address_instead, rudp_peer *peer,
                   const std::string &address, std::uint16_t port) {
      if (by_address_instead) {
        BOOST_LOG(info_log) << "Client [" << address << "] announced session identification but connected without "
                               "its connect data; it is identified by its address";
        session.identified_by_address = true;
      }
      if (identifies_by_connect_data(session)) {
        BOOST_LOG(debug_log) << "Initialized new control stream session by connect data match [v2]";
      } else {
        BOOST_LOG(debug_log) << "Initialized new control stream session by IP address match [v1]";
      }
      rtsp_stream::clear_launch_session(session.launch_session_id);
      session.control_peer = peer;
      session.control_bound = true;
      if (session.clipboard_session) {
        session.clipboard_session->activate();
      }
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

    void warn_rejected(const std::string &address) {
      BOOST_LOG(warning_log) << "Rejected connection from [" << address << "]: it's not properly set up";
    }

    // Asked by the transport before a connect takes a slot: a stranger's
    // connect is turned away at once instead of holding a slot through the
    // handshake's time-out.
    int accept_control_connect(void *context, const rudp_address *sender, std::uint32_t connect_data) {
      auto &server = *static_cast<control_server_t *>(context);
      const auto address = platf::address_to_string(as_sockaddr(*sender));
      std::lock_guard lock {server.sessions_mutex};
      if (find_waiting_session(server, connect_data, address).session == nullptr) {
        warn_rejected(address);
        return 0;
      }
      return 1;
    }

    void note_foreign_datagram(void *, const rudp_peer *peer, const rudp_address *sender) {
      const auto [port, address] = platf::endpoint_from_sockaddr(as_sockaddr(*sender));
      BOOST_LOG(debug_log) << "Control: dropped a datagram for peer " << peer->incoming_peer_id << " from another address ["
                           << address << ":" << ntohs(port) << "]";
    }

  }  // namespace

  void install_control_hooks(control_server_t &server) {
    server.host->hooks = {accept_control_connect, note_foreign_datagram, &server};
  }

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
    const auto waiting = find_waiting_session(server, connect_data, address);
    if (waiting.session == nullptr) {
      return nullptr;
    }
    bind_peer(server, *waiting.session, waiting.by_address_instead, peer, address, ntohs(network_port));
    return waiting.session;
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
        warn_rejected(platf::address_to_string(as_sockaddr(event.peer->address)));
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
          dispatch_control_message(server, byte_order::load_le16(data), *session, {data + 2, length - 2}, false);
        }
        rudp_packet_destroy(event.packet);
        break;
      }
      default:
        break;
    }
  }

}  // namespace stream
