// The relay loop of one guest proxy session: datagrams of the three UDP
// ports and byte streams of the three TCP ports, one poll over all of them,
// and the port numbers of the guest's RTSP replies rewritten to ours.

#include "vm/guest_proxy_session.h"

#include "httpkit/address_key.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <vector>

namespace vm::proxy_detail {

  namespace {

    using clock = std::chrono::steady_clock;

    // Runs one session's relay on a single thread: each pass builds a poll set, waits briefly,
    // moves bytes on the open TCP connections, then takes new datagrams and connections from the
    // six listeners. TCP data passes through one buffer per direction, refilled only once it has
    // been sent in full, so a slow receiver holds back its sender. UDP datagrams are forwarded at
    // once between the guest and the launching client's last seen port. Poll results are matched
    // to connections by position, so the set is rebuilt before each poll. Relayed connections are
    // closed with the relay; the listening sockets stay the session's.
    constexpr std::size_t chunk_size = 65536;
    constexpr std::size_t connection_limit = 256;
    // As at the host's own listeners: one address cannot take a session's
    // whole proxy, and a client that has sent nothing within their request
    // time-out holds its place no longer.
    constexpr std::size_t connection_limit_per_address = 32;
    constexpr auto first_byte_timeout = std::chrono::seconds(5);
    constexpr auto connect_timeout = std::chrono::seconds(5);
    constexpr auto send_timeout = std::chrono::seconds(15);

    // One direction's chunk in flight: bytes before `sent` are gone, the rest still wait. A fresh
    // buffer has 0 of 0 bytes sent and so counts as flushed, ready for its first read.
    struct OutBuffer {
      std::string data;
      std::size_t sent = 0;
      // Set once when the chunk is read and not moved by partial sends, so the whole chunk, not
      // each send, has to leave within send_timeout.
      clock::time_point deadline {};

      bool flushed() const { return sent == data.size(); }
    };

    struct RelayConnection {
      int client_socket = -1;
      int guest_socket = -1;
      bool connecting = true;
      bool is_rtsp = false;
      clock::time_point connect_deadline;
      clock::time_point first_byte_deadline;
      boost::asio::ip::address client_key;
      OutBuffer to_client;
      OutBuffer to_guest;

      // to_guest keeps the last chunk it sent, so it is empty only until
      // the client's first byte.
      bool client_has_spoken() const { return !to_guest.data.empty(); }
    };

    struct UdpPeer {
      sockaddr_in address {};
      bool learned = false;
    };

    bool is_udp_index(int index) {
      return index >= 1 && index <= 3;
    }

    // The descriptors are not reset, so this must run once per connection: either just before
    // close_connection erases it or from the relay's destructor for those still listed.
    void close_sockets(RelayConnection &connection) {
      ::close(connection.guest_socket);
      ::close(connection.client_socket);
    }

    // False when the connection must be closed.
    bool forward_tcp_chunk(int source, OutBuffer &destination, const Session *rtsp_session) {
      // poll reports POLLHUP even when no event was asked for, so this can be reached with bytes
      // still unsent; reading now would overwrite them.
      if (!destination.flushed()) {
        return true;
      }
      std::string chunk(chunk_size, '\0');
      const auto received = ::recv(source, chunk.data(), chunk.size(), 0);
      if (received == 0) {
        return false;
      }
      // Nothing to read yet or an interrupted call leaves the connection open for the next pass;
      // any other error ends it.
      if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
      chunk.resize(static_cast<std::size_t>(received));
      if (rtsp_session) {
        chunk = rewrite_rtsp_ports(std::move(chunk), rtsp_session->target, rtsp_session->base_port);
      }
      destination.data = std::move(chunk);
      destination.sent = 0;
      destination.deadline = clock::now() + send_timeout;
      return true;
    }

    // False when the connection must be closed.
    bool send_pending(int socket, OutBuffer &buffer, clock::time_point now) {
      if (buffer.flushed()) {
        return true;
      }
      if (now >= buffer.deadline) {
        return false;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // by default end the whole process.
      const auto sent = ::send(socket, buffer.data.data() + buffer.sent, buffer.data.size() - buffer.sent, MSG_NOSIGNAL);
      if (sent > 0) {
        buffer.sent += static_cast<std::size_t>(sent);
        return true;
      }
      if (sent == 0) {
        return false;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }

    class Relay {
    public:
      Relay(Session &session, const std::atomic<bool> &stop_flag): session_(session), stop_(stop_flag) {
        // Host port index and guest address share the same slot, so the accept and datagram paths
        // find their target by listener index alone.
        for (int index = 0; index < socket_count; ++index) {
          auto &address = guest_addresses_[index];
          address.sin_family = AF_INET;
          ::inet_pton(AF_INET, session.target.guest_ip.c_str(), &address.sin_addr);
          address.sin_port = htons(static_cast<std::uint16_t>(guest_port_of(session.target, index)));
        }
      }

      ~Relay() {
        for (auto &connection : connections_) {
          close_sockets(connection);
        }
      }

      void run() {
        std::vector<pollfd> set;
        while (!stop_.load()) {
          build_poll_set(set);
          // The 50 ms limit bounds how long a raised stop flag or an expired deadline goes
          // unnoticed when no socket has an event.
          const int ready = ::poll(set.data(), set.size(), 50);
          if (stop_.load()) {
            break;
          }
          if (ready < 0) {
            if (errno == EINTR) {
              continue;
            }
            throw std::runtime_error("proxy poll failed");
          }
          // Connections go first: accepting appends to the list, and serve_connections derives
          // poll positions from the list's size, which must still be the size the set was built
          // with.
          serve_connections(set);
          serve_listeners(set);
        }
      }

    private:
      // Entries 0 to 5 are the listeners, followed by a client and guest pair for each connection
      // in list order. A side is polled for reading only while the buffer it fills is flushed;
      // that is what slows a fast sender down.
      void build_poll_set(std::vector<pollfd> &set) {
        set.clear();
        for (int fd : session_.sockets) {
          set.push_back({fd, POLLIN, 0});
        }
        for (auto &connection : connections_) {
          short client = 0;
          short guest = 0;
          if (!connection.to_client.flushed()) {
            client |= POLLOUT;
          }
          // Bytes the client sends before the guest connection stands wait in its socket, not in
          // our buffer.
          if (!connection.connecting && connection.to_guest.flushed()) {
            client |= POLLIN;
          }
          if (connection.connecting) {
            guest = POLLOUT;
          } else {
            if (!connection.to_guest.flushed()) {
              guest |= POLLOUT;
            }
            if (connection.to_client.flushed()) {
              guest |= POLLIN;
            }
          }
          set.push_back({connection.client_socket, client, 0});
          set.push_back({connection.guest_socket, guest, 0});
        }
      }

      // False when the connection must be closed.
      bool serve(RelayConnection &connection, short client_events, short guest_events, clock::time_point now) {
        bool failed = false;
        if (((client_events | guest_events) & (POLLERR | POLLNVAL)) != 0) {
          if (!connection.connecting) {
            return false;
          }
          // During the connect an error flag is only noted here; each way out of the block below
          // then returns false.
          failed = true;
        }
        if (connection.connecting) {
          if (now >= connection.connect_deadline) {
            return false;
          }
          // A non-blocking connect reports its end as POLLOUT or POLLHUP, whether it worked or
          // not; until then only the deadline can end it.
          if ((guest_events & (POLLOUT | POLLHUP)) == 0) {
            return !failed;
          }
          if (failed) {
            return false;
          }
          // SO_ERROR holds the outcome of the finished connect, 0 for success. Without this check
          // a refused connect could be taken for an open one.
          int error = 0;
          socklen_t length = sizeof(error);
          if (::getsockopt(connection.guest_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
          }
          connection.connecting = false;
        }
        // Called without looking at POLLOUT, because the send deadline is checked in there too. A
        // socket that is not ready just answers EAGAIN and the bytes stay.
        if (!send_pending(connection.client_socket, connection.to_client, now) ||
            !send_pending(connection.guest_socket, connection.to_guest, now)) {
          return false;
        }
        if ((client_events & (POLLIN | POLLHUP)) != 0 &&
            !forward_tcp_chunk(connection.client_socket, connection.to_guest, nullptr)) {
          return false;
        }
        // Only what the guest sends on the RTSP port is rewritten; the client's requests pass
        // unchanged.
        if ((guest_events & (POLLIN | POLLHUP)) != 0 &&
            !forward_tcp_chunk(connection.guest_socket, connection.to_client, connection.is_rtsp ? &session_ : nullptr)) {
          return false;
        }
        // Checked after this pass's read, so a first byte that came in time counts.
        return connection.client_has_spoken() || now < connection.first_byte_deadline;
      }

      // Walking backwards keeps positions valid while entries are erased. With three connections
      // the newest has entries 10 and 11; if it is closed, erase returns end(), the step back
      // lands on the second, and its entries are 8 and 9.
      void serve_connections(const std::vector<pollfd> &set) {
        const auto now = clock::now();
        // Newest first; the poll entries of connection k are 6 + 2k and 7 + 2k.
        std::size_t index = connections_.size();
        auto it = connections_.end();
        while (it != connections_.begin() && !stop_.load()) {
          --it;
          --index;
          const auto &client = set[socket_count + 2 * index];
          const auto &guest = set[socket_count + 2 * index + 1];
          if (!serve(*it, client.revents, guest.revents, now)) {
            it = close_connection(it);
          }
        }
      }

      std::list<RelayConnection>::iterator close_connection(std::list<RelayConnection>::iterator connection) {
        close_sockets(*connection);
        // Undoes the increment made in accept_connection, so the key is present here. Dropping the
        // entry at zero keeps the map from growing with every address ever seen.
        if (auto from_address = per_address_.find(connection->client_key); --from_address->second == 0) {
          per_address_.erase(from_address);
        }
        return connections_.erase(connection);
      }

      // An address without an entry counts as zero. One that holds 31 connections gets its 32nd,
      // and the next is refused until one closes.
      bool admits(const boost::asio::ip::address &client_key) const {
        const auto from_address = per_address_.find(client_key);
        return connections_.size() < connection_limit &&
               (from_address == per_address_.end() || from_address->second < connection_limit_per_address);
      }

      // Takes one datagram or connection per ready listener and pass; poll reports the listener
      // again while more are queued. A broken listener throws, which ends the whole relay loop.
      void serve_listeners(const std::vector<pollfd> &set) {
        for (int index = 0; index < socket_count && !stop_.load(); ++index) {
          const auto events = set[index].revents;
          if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            throw std::runtime_error("proxy listener failed");
          }
          if ((events & POLLIN) == 0) {
            continue;
          }
          if (is_udp_index(index)) {
            relay_datagram(index);
          } else {
            accept_connection(index);
          }
        }
      }

      void relay_datagram(int index) {
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
        std::string datagram(chunk_size, '\0');
        sockaddr_in source {};
        socklen_t length = sizeof(source);
        const int fd = session_.sockets[index];
        const auto received =
          ::recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&source), &length);
        if (received < 0 || length < sizeof(source) || source.sin_family != AF_INET) {
          return;
        }
        auto &guest = guest_addresses_[index];
        // UDP listeners have indexes 1 to 3, their peers slots 0 to 2.
        auto &peer = udp_peers_[index - 1];
        const auto client = session_.client_address.load();
        const sockaddr_in *destination = nullptr;
        if (source.sin_addr.s_addr == guest.sin_addr.s_addr) {
          // A port learned from a client the session no longer serves is stale.
          destination = peer.learned && peer.address.sin_addr.s_addr == client ? &peer.address : nullptr;
        } else if (client != 0 && source.sin_addr.s_addr == client) {
          // A new source port of the launching client is still followed.
          peer.address = source;
          // The guest's datagrams have nowhere to go until the client has sent one on this same
          // port; before that they are dropped.
          peer.learned = true;
          destination = &guest;
        }
        // Senders that are neither guest nor launching client have no destination and are ignored.
        // Replies leave through the socket that received the datagram, so both sides see the host
        // port as the source.
        if (destination) {
          ::sendto(fd, datagram.data(), static_cast<std::size_t>(received), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(destination), sizeof(*destination));
        }
      }

      void accept_connection(int index) {
        sockaddr_in source {};
        socklen_t length = sizeof(source);
        const int client = ::accept4(session_.sockets[index], reinterpret_cast<sockaddr *>(&source), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
          return;
        }
        // The stream's RTSP belongs to the launching client alone; the
        // pairing ports stay open to anyone, the guest checks those itself.
        const bool foreign_rtsp = index == 0 && (length < sizeof(source) || source.sin_family != AF_INET ||
                                                 source.sin_addr.s_addr != session_.client_address.load());
        // Over a share the connection is closed at once, before the guest hears of it.
        const auto client_key = httpkit::address_key(boost::asio::ip::address_v4(ntohl(source.sin_addr.s_addr)));
        if (foreign_rtsp || !admits(client_key)) {
          ::close(client);
          return;
        }
        const int guest = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (guest < 0) {
          ::close(client);
          return;
        }
        const auto &address = guest_addresses_[index];
        const int connected = ::connect(guest, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
        // EINPROGRESS is the normal answer of a non-blocking connect; serve() picks up the result
        // later.
        if (connected != 0 && errno != EINPROGRESS) {
          ::close(guest);
          ::close(client);
          return;
        }
        RelayConnection connection;
        connection.client_socket = client;
        connection.guest_socket = guest;
        connection.connecting = connected != 0;
        connection.is_rtsp = index == 0;
        const auto now = clock::now();
        // Both deadlines start at the accept, so a guest that takes 4 s to connect leaves about 1
        // s for the client's first byte.
        connection.connect_deadline = now + connect_timeout;
        connection.first_byte_deadline = now + first_byte_timeout;
        connection.client_key = client_key;
        // Counted only after every early return above, so the per-address counts match the
        // connections in the list.
        ++per_address_[client_key];
        connections_.push_back(std::move(connection));
      }

      Session &session_;
      const std::atomic<bool> &stop_;
      sockaddr_in guest_addresses_[socket_count] {};
      UdpPeer udp_peers_[3];
      std::list<RelayConnection> connections_;
      std::map<boost::asio::ip::address, std::size_t> per_address_;
    };

  }  // namespace

  // The relay lives on this stack frame, so its connections are closed on a normal return and also
  // when run() throws.
  void relay_session(Session &session, const std::atomic<bool> &stop_flag) {
    Relay relay {session, stop_flag};
    relay.run();
  }

  // Copies the text piece by piece, swapping each known guest port after a prefix for base_port +
  // 1 + its place in the list. With base port 50000 and audio port 48000, "server_port=48000"
  // becomes "server_port=50002", the host port whose listener relays audio.
  std::string rewrite_rtsp_ports(std::string text, const GuestProxyTarget &target, std::int32_t base_port) {
    // The order video, audio, control must match indexes 1 to 3 of guest_port_of, or clients would
    // be sent to the wrong listener.
    const std::string guest_ports[3] = {std::to_string(target.video_port), std::to_string(target.audio_port),
                                        std::to_string(target.control_port)};
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const std::string prefix : {"server_port=", "client_port="}) {
      // One pass per prefix over all three ports, so a number we wrote is
      // never matched again and only whole numbers are taken.
      std::string out;
      out.reserve(text.size());
      std::size_t at = 0;
      while (true) {
        const auto found = text.find(prefix, at);
        if (found == std::string::npos) {
          out.append(text, at, std::string::npos);
          break;
        }
        auto digits_end = found + prefix.size();
        while (digits_end < text.size() && is_digit(text[digits_end])) {
          ++digits_end;
        }
        const auto number = text.substr(found + prefix.size(), digits_end - found - prefix.size());
        out.append(text, at, found + prefix.size() - at);
        bool replaced = false;
        for (int i = 0; i < 3 && !replaced; ++i) {
          if (number == guest_ports[i]) {
            out += std::to_string(base_port + 1 + i);
            replaced = true;
          }
        }
        // Numbers that are not one of the guest's ports, such as the client's own, are kept as
        // they were.
        if (!replaced) {
          out += number;
        }
        at = digits_end;
      }
      text = std::move(out);
    }
    return text;
  }

}  // namespace vm::proxy_detail
