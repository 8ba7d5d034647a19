/*
 * Runs one poll loop that reads UDP datagrams, hands each to the connection its destination id
 * names, and opens connections for first Initials that pass admission. A pass waits, runs posted
 * actions, reads a bounded batch of packets, fires due timers and then settles. Work on a
 * connection only marks it as touched; finished ones are dropped and timers moved at the end of
 * the pass. connections_ holds the owning pointers, while by_id_, expiries_ and touched_ hold raw
 * ones that must be kept in step with it.
 */
#include "quic/quic_server.h"

#include "common/logger.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quillmere {

  namespace {
    // Short headers do not carry the length of their id, so the decoder has to be told. Ids given
    // to clients must be exactly this long, or their later packets are looked up under the wrong
    // key.
    constexpr std::size_t short_header_id_length = 18;
    // A flood is worth one line now and then, not one per packet.
    constexpr std::uint64_t turned_away_log_interval = 60 * NGTCP2_SECONDS;
  }  // namespace

  quic_server::quic_server(int udp_socket, std::shared_ptr<fileIdentity> identity, application_factory factory, quic_settings settings):
      udp_(udp_socket), identity_(identity), credentials_(std::move(identity)), factory_(std::move(factory)), settings_(settings) {
    local_length_ = sizeof(local_);
    ::getsockname(udp_, reinterpret_cast<sockaddr *>(&local_), &local_length_);
    // Non-blocking, so a full counter cannot stall a thread in post() or close().
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    RAND_bytes(reset_secret_.data(), static_cast<int>(reset_secret_.size()));
  }

  quic_server::~quic_server() {
    // Raw pointers go before their owners, and all while the other members still exist: an
    // unregister_id() call during teardown finds an empty map and returns. udp_ is left open here.
    by_id_.clear();
    expiries_.clear();
    touched_.clear();
    connections_.clear();
    if (wake_ >= 0) {
      ::close(wake_);
    }
  }

  std::uint64_t quic_server::now() {
    timespec clock {};
    ::clock_gettime(CLOCK_MONOTONIC, &clock);
    // Nanoseconds on a clock that wall-time changes do not move: 2 s and 5 ns give 2000000005.
    // Timers, packets and tokens must all use this clock to be comparable.
    return static_cast<std::uint64_t>(clock.tv_sec) * NGTCP2_SECONDS + static_cast<std::uint64_t>(clock.tv_nsec);
  }

  // Keyed by the server's secret, the same id gives the same token each time, so none has to be
  // stored. The 32-byte digest is cut to the token length, which `token` must have room for.
  void quic_server::reset_token(std::uint8_t *token, const std::uint8_t *id, std::size_t length) const {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    HMAC(EVP_sha256(), reset_secret_.data(), static_cast<int>(reset_secret_.size()), id, length, digest, &digest_length);
    std::copy(digest, digest + NGTCP2_STATELESS_RESET_TOKENLEN, token);
  }

  void quic_server::post(std::function<void()> action) {
    {
      std::lock_guard lock(posted_mutex_);
      posted_.push_back(std::move(action));
    }
    // Written after the action is queued, so the woken loop finds it. The result can be ignored: a
    // counter too full to add to is already readable.
    std::uint64_t one = 1;
    (void) !::write(wake_, &one, sizeof(one));
  }

  void quic_server::close() {
    // Set before the wake-up: the other way round, the loop could wake, see no flag and sleep
    // again.
    closing_ = true;
    std::uint64_t one = 1;
    (void) !::write(wake_, &one, sizeof(one));
  }

  // The first id creates the entry that keeps the connection alive; later ones add to it. An id
  // already mapped elsewhere moves to this connection, which forget() allows for.
  void quic_server::register_id(const std::string &id, const std::shared_ptr<quic_connection> &connection) {
    auto &entry = connections_[connection.get()];
    entry.connection = connection;
    entry.ids.push_back(id);
    by_id_[id] = connection.get();
  }

  // Unknown ids are ignored. Losing its last id does not drop a connection: its entry and timer
  // stay until settle() finds it finished.
  void quic_server::unregister_id(const std::string &id) {
    auto found = by_id_.find(id);
    if (found == by_id_.end()) {
      return;
    }
    if (auto owner = connections_.find(found->second); owner != connections_.end()) {
      std::erase(owner->second.ids, id);
    }
    by_id_.erase(found);
  }

  void quic_server::touched(quic_connection &connection) {
    auto found = connections_.find(&connection);
    // A connection without a registered id is skipped, and the mark keeps one touched many times
    // in a pass down to a single entry in touched_.
    if (found != connections_.end() && !found->second.marked) {
      found->second.marked = true;
      touched_.push_back(&connection);
    }
  }

  handshake_admission::slot quic_server::take_established(const quic_connection::path_addresses &path) {
    return admission_.take_established(ip_address::from_socket_address(path.remote));
  }

  std::size_t quic_server::returning_token(const quic_connection::path_addresses &path, std::uint8_t *token) const {
    return retry_tokens_.write_returning_token(reinterpret_cast<const sockaddr *>(&path.remote), path.remote_length, now(), token);
  }

  void quic_server::send_to(const quic_connection::path_addresses &path, const std::uint8_t *data, std::size_t size) {
    send_datagram(path.remote, path.remote_length, data, size);
  }

  void quic_server::send_datagram(const sockaddr_storage &to, socklen_t to_length, const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
      return;  // nothing could be written: an empty datagram would still go out
    }
    // MSG_DONTWAIT keeps a full send buffer from stalling the loop. Failures other than EINTR drop
    // the datagram, which to QUIC looks like a packet lost on the way.
    while (::sendto(udp_, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), to_length) < 0 && errno == EINTR) {
    }
  }

  void quic_server::run_posted() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(posted_mutex_);
      // The actions run without the lock, so one of them may call post() without deadlock; what it
      // adds runs in the next pass.
      actions.swap(posted_);
    }
    for (auto &action : actions) {
      action();
    }
  }

  // Waits for the earliest timer, but one second at most: a timer 300 microseconds ahead gives {0,
  // 300000}, one 5 s ahead or none gives {1, 0}. An overdue one gives zero, tested before the
  // unsigned subtraction could wrap.
  timespec quic_server::poll_timeout() const {
    auto earliest = expiries_.empty() ? UINT64_MAX : expiries_.begin()->first;
    constexpr std::uint64_t longest = 1000 * NGTCP2_MILLISECONDS;
    auto current = now();
    // Exact to the nanosecond: pacing asks for waits far below a
    // millisecond, and rounding each up would stretch every burst.
    auto wait = earliest == UINT64_MAX ? longest : earliest <= current ? 0 : std::min(earliest - current, longest);
    return timespec {static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
  }

  void quic_server::handle_expiries() {
    auto current = now();
    // Taken out first: an expiry may touch other entries of the queue.
    std::vector<quic_connection *> due;
    while (!expiries_.empty() && expiries_.begin()->first <= current) {
      auto *connection = expiries_.begin()->second;
      expiries_.erase(expiries_.begin());
      // Records that the timer has left the set; otherwise settle() could see an unchanged expiry
      // and never put it back. The lookup counts on forget() removing timer and entry together, as
      // operator[] would create an empty entry.
      connections_[connection].scheduled = UINT64_MAX;
      due.push_back(connection);
    }
    for (auto *connection : due) {
      connection->on_expiry(current);
      touched(*connection);
    }
  }

  void quic_server::settle() {
    std::size_t dropped = 0;
    for (auto *connection : touched_) {
      auto found = connections_.find(connection);
      // Already forgotten in this pass; until the lookup succeeds the pointer serves only as a key
      // and is not followed.
      if (found == connections_.end()) {
        continue;
      }
      auto &entry = found->second;
      entry.marked = false;
      if (connection->finished()) {
        // This may destroy the connection, so neither `entry` nor `connection` may be used
        // afterwards.
        forget(found);
        ++dropped;
        continue;
      }
      auto next = connection->expiry();
      // The set is ordered by time, so a timer moves by erasing its exact old pair: from 500 to
      // 800, {500, c} goes and {800, c} comes. UINT64_MAX stands for no timer and stays out of the
      // set.
      if (next != entry.scheduled) {
        if (entry.scheduled != UINT64_MAX) {
          expiries_.erase({entry.scheduled, connection});
        }
        entry.scheduled = next;
        if (next != UINT64_MAX) {
          expiries_.emplace(next, connection);
        }
      }
    }
    touched_.clear();
    heap_release_.pass(dropped, now());
  }

  void quic_server::forget(std::unordered_map<const quic_connection *, held>::iterator found) {
    auto &entry = found->second;
    for (const auto &id : entry.ids) {
      // Another connection may have registered the same id since; its mapping must survive.
      if (auto mapped = by_id_.find(id); mapped != by_id_.end() && mapped->second == found->first) {
        by_id_.erase(mapped);
      }
    }
    if (entry.scheduled != UINT64_MAX) {
      // Has to come before the erase below, which destroys the time and pointer that make up the
      // key.
      expiries_.erase({entry.scheduled, entry.connection.get()});
    }
    connections_.erase(found);
  }

  void quic_server::on_datagram(const std::uint8_t *data, std::size_t size, const sockaddr_storage &from, socklen_t from_length) {
    ngtcp2_version_cid ids {};
    int decoded = ngtcp2_pkt_decode_version_cid(&ids, data, size, short_header_id_length);
    if (decoded != 0) {
      return;  // unsupported versions and garbage alike
    }
    auto found = by_id_.find(std::string(reinterpret_cast<const char *>(ids.dcid), ids.dcidlen));
    if (found != by_id_.end()) {
      auto *connection = found->second;
      connection->on_packet(data, size, now());
      touched(*connection);
      return;
    }
    ngtcp2_pkt_hd header {};
    // Only a packet that can start a connection goes on; others with an unknown id get no answer.
    if (ngtcp2_accept(&header, data, size) != 0) {
      return;
    }
    on_first_initial(data, size, header, from, from_length);
  }

  // Up to the admit verdict nothing is kept for the client: answers are built from the packet's
  // own header. A writer that fails returns 0, and send_datagram() then sends nothing.
  void quic_server::on_first_initial(const std::uint8_t *data, std::size_t size, const ngtcp2_pkt_hd &header, const sockaddr_storage &from,
                                     socklen_t from_length) {
    const auto *remote = reinterpret_cast<const sockaddr *>(&from);
    auto current = now();
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> answer {};
    auto token = retry_tokens_.examine(header, remote, from_length, current);
    if (token.state == retry_token_state::invalid) {
      send_datagram(from, from_length, answer.data(), retry_tokens::write_refusal(header, NGTCP2_INVALID_TOKEN, answer.data(), answer.size()));
      return;
    }
    // No token is not an error, it only leaves the address unproven, which consider() takes into
    // account.
    bool proven = token.state == retry_token_state::valid;
    auto address = ip_address::from_socket_address(from);
    switch (admission_.consider(address, proven)) {
      case handshake_admission::verdict::refuse:
        note_refused(address);
        send_datagram(from, from_length, answer.data(),
                      retry_tokens::write_refusal(header, NGTCP2_CONNECTION_REFUSED, answer.data(), answer.size()));
        return;
      case handshake_admission::verdict::drop:
        note_dropped_initial(address);
        return;
      case handshake_admission::verdict::retry:
        send_datagram(from, from_length, answer.data(),
                      retry_tokens_.write_retry(header, remote, from_length, current, answer.data(), answer.size()));
        return;
      case handshake_admission::verdict::admit:
        break;
    }
    quic_connection::path_addresses path;
    path.local = local_;
    path.local_length = local_length_;
    path.remote = from;
    path.remote_length = from_length;
    // Credentials are picked here, so a renewed certificate reaches new connections only.
    auto connection = std::make_shared<quic_connection>(*this, path, credentials_.current());
    // After a Retry the server must name the client's first destination id in its transport
    // parameters; a token from an earlier connection has no such id, hence the null.
    if (!connection->accept(header, proven, token.after_retry ? &token.original_dcid : nullptr)) {
      // Ids registered before accept() failed would otherwise keep the dead connection in the
      // table.
      if (auto held = connections_.find(connection.get()); held != connections_.end()) {
        forget(held);
      }
      return;
    }
    connection->hold_handshake_slot(admission_.take(address));
    auto handle = std::make_shared<quic_connection_handle>(*this, connection);
    connection->set_application(factory_(*connection, handle));
    for (const auto &id : connection->connection_ids()) {
      register_id(id, connection);
    }
    // After a Retry the client's Initials go to the id the Retry gave it.
    register_id(std::string(reinterpret_cast<const char *>(header.dcid.data), header.dcid.datalen), connection);
    // Comes last: the application is in place for whatever the packet brings, and the ids are
    // registered, without which touched() would skip the connection and its timer would never be
    // set.
    connection->on_packet(data, size, current);
    touched(*connection);
  }

  // Zero means never logged. After a line at 100 s, a call at 130 s returns false and one at 160 s
  // returns true and restarts the interval. Each kind of line passes its own variable, so one does
  // not silence the other.
  bool quic_server::log_due(std::uint64_t &logged) {
    auto current = now();
    if (logged != 0 && current - logged < turned_away_log_interval) {
      return false;
    }
    logged = current;
    return true;
  }

  void quic_server::note_dropped_initial(const ip_address &from) {
    if (log_due(dropped_initial_logged_)) {
      log_line("Browser QUIC handshakes at their limit [" + std::to_string(admission_.in_progress()) + " in progress, " +
               std::to_string(admission_.in_progress_from(from)) + " from " + from.unmapped().text() +
               "]; new connections are dropped until some finish");
    }
  }

  void quic_server::note_refused(const ip_address &from) {
    if (log_due(refused_logged_)) {
      log_line("Browser QUIC connections at their limit [" + std::to_string(admission_.established()) + " established, " +
               std::to_string(admission_.established_from(from)) + " from " + from.unmapped().text() +
               "]; new connections are refused until some close");
    }
  }

  error quic_server::serve() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::array<std::uint8_t, 65536> buffer {};
    while (!closing_) {
      pollfd entries[2] = {{udp_, POLLIN, 0}, {wake_, POLLIN, 0}};
      auto timeout = poll_timeout();
      int ready = ::ppoll(entries, 2, &timeout, nullptr);
      // After EINTR both revents are still zero, so the pass goes on without reading.
      if (ready < 0 && errno != EINTR) {
        return system_error("quic: poll", errno);
      }
      // Reading resets the counter, or ppoll would return at once forever. It happens before
      // run_posted(), so an action posted later raises it again.
      if (entries[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void) !::read(wake_, &count, sizeof(count));
      }
      run_posted();
      if (entries[0].revents & (POLLERR | POLLNVAL)) {
        return error("quic: socket failed");
      }
      // The cap gives timers and posted work their turn under load; packets left in the socket
      // make the next ppoll return at once.
      for (int packets = 0; packets < 64 && (entries[0].revents & POLLIN); ++packets) {
        sockaddr_storage from {};
        socklen_t from_length = sizeof(from);
        auto got = ::recvfrom(udp_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
            break;
          }
          return system_error("quic: read", errno);
        }
        on_datagram(buffer.data(), static_cast<std::size_t>(got), from, from_length);
      }
      // Timers before settle(), so that connections touched by actions, packets or timers are all
      // rescheduled before the next poll_timeout().
      handle_expiries();
      settle();
    }
    // Peers learn of the end at once instead of by their idle time-out.
    for (auto &[key, entry] : connections_) {
      entry.connection->close(0, "server closed");
    }
    by_id_.clear();
    expiries_.clear();
    touched_.clear();
    connections_.clear();
    return error("quic: server closed");
  }

}  // namespace quillmere
