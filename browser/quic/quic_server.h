#pragma once
// The QUIC server of the browser listener: one loop thread owns the UDP
// socket and every connection; other threads post work to it.

#include "common/heap_release.h"
#include "quic/handshake_admission.h"
#include "quic/quic_connection.h"
#include "quic/retry_tokens.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

  struct quic_settings {
    std::chrono::milliseconds max_idle {10000};
    // Only while the peer has a request under way (see quic_connection).
    std::chrono::milliseconds keep_alive {2000};
    // After its handshake or its last request, for its next one.
    std::chrono::milliseconds request_wait {5000};
    std::uint64_t incoming_bidi_streams = 16;
    std::uint64_t incoming_uni_streams = 8;
    bool datagrams = true;
    std::uint64_t stream_window = 256 * 1024;
    std::uint64_t connection_window = 16 * 1024 * 1024;
  };

  class quic_server {
  public:
    using application_factory =
      std::function<std::unique_ptr<quic_connection::application>(quic_connection &, std::shared_ptr<quic_connection_handle>)>;

    quic_server(int udp_socket, std::shared_ptr<fileIdentity> identity, application_factory factory, quic_settings settings = {});
    ~quic_server();
    quic_server(const quic_server &) = delete;
    quic_server &operator=(const quic_server &) = delete;

    // Runs the loop on the calling thread; returns once closed, with the
    // error that ended it ("quic: server closed" after close()).
    error serve();
    // Any thread: ends the loop; every connection is closed first.
    void close();
    // Any thread: runs the action on the loop.
    void post(std::function<void()> action);

    // Loop thread only.
    void register_id(const std::string &id, const std::shared_ptr<quic_connection> &connection);
    void unregister_id(const std::string &id);
    // After anything done to the connection (a packet, its timer, a posted
    // action): its next expiry is looked up again at the end of the pass.
    void touched(quic_connection &connection);
    // Its place among the established connections; empty when the address
    // or everyone holds all they may.
    handshake_admission::slot take_established(const quic_connection::path_addresses &path);
    // A token that proves the client's address on its next connections:
    // its length in `token` (NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN bytes), or 0.
    std::size_t returning_token(const quic_connection::path_addresses &path, std::uint8_t *token) const;
    void send_to(const quic_connection::path_addresses &path, const std::uint8_t *data, std::size_t size);
    const quic_settings &settings() const { return settings_; }
    static std::uint64_t now();
    // A stateless-reset token for a connection id, from this server's secret.
    void reset_token(std::uint8_t *token, const std::uint8_t *id, std::size_t length) const;

  private:
    void on_datagram(const std::uint8_t *data, std::size_t size, const sockaddr_storage &from, socklen_t from_length);
    void on_first_initial(const std::uint8_t *data, std::size_t size, const ngtcp2_pkt_hd &header, const sockaddr_storage &from,
                          socklen_t from_length);
    void send_datagram(const sockaddr_storage &to, socklen_t to_length, const std::uint8_t *data, std::size_t size);
    // Every connection with its ids in by_id_ and its place in expiries_.
    struct held {
      std::shared_ptr<quic_connection> connection;
      std::vector<std::string> ids;
      std::uint64_t scheduled = UINT64_MAX;  // none
      bool marked = false;  // in touched_
    };

    // Whether a line about new connections turned away is due again.
    static bool log_due(std::uint64_t &logged);
    void note_dropped_initial(const ip_address &from);
    void note_refused(const ip_address &from);
    void run_posted();
    void handle_expiries();
    // Reschedules the connections touched in this pass and drops those that finished.
    void settle();
    void forget(std::unordered_map<const quic_connection *, held>::iterator found);
    timespec poll_timeout() const;

    int udp_;
    sockaddr_storage local_ {};
    socklen_t local_length_ = 0;
    int wake_ = -1;  // eventfd
    std::shared_ptr<fileIdentity> identity_;
    quic_credential_cache credentials_;
    application_factory factory_;
    quic_settings settings_;
    std::array<std::uint8_t, 32> reset_secret_ {};
    retry_tokens retry_tokens_;
    // Before the connections: each one gives its slot back when it goes.
    handshake_admission admission_;
    std::uint64_t dropped_initial_logged_ = 0;
    std::uint64_t refused_logged_ = 0;
    // 64 connections are about 5 MB; fewer are not worth a walk of the heap.
    heap_release heap_release_ {64};
    // The loop's work in a pass follows what happened in it, never the
    // number of connections: connections due by their expiry, in order.
    std::unordered_map<const quic_connection *, held> connections_;
    std::unordered_map<std::string, quic_connection *> by_id_;
    std::set<std::pair<std::uint64_t, quic_connection *>> expiries_;
    std::vector<quic_connection *> touched_;
    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    std::atomic<bool> closing_ {false};
  };

}  // namespace quillmere
