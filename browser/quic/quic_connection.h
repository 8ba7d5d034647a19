#pragma once
// One server-side QUIC connection over ngtcp2 with GnuTLS. Every method runs
// on the server's loop thread; other threads reach a connection through its
// quic_connection_handle.

#include "quic/handshake_admission.h"
#include "quic/tls_session.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>

namespace quillmere {

  class quic_server;

  class quic_connection: public std::enable_shared_from_this<quic_connection> {
  public:
    // What runs on top of the connection (the HTTP/3 session).
    class application {
    public:
      virtual ~application() = default;
      virtual void on_handshake_completed() {}
      virtual void on_stream_data(std::int64_t stream_id, const std::uint8_t *data, std::size_t size, bool fin) = 0;
      virtual void on_stream_reset(std::int64_t, std::uint64_t) {}
      virtual void on_stream_stop_sending(std::int64_t, std::uint64_t) {}
      virtual void on_stream_closed(std::int64_t, std::uint64_t) {}
      virtual void on_datagram(const std::uint8_t *, std::size_t) {}
      // The peer acknowledged stream bytes; outstanding are those still unacknowledged.
      virtual void on_stream_acked(std::int64_t, std::size_t /*outstanding*/) {}
      // The connection is gone; nothing may be sent any more.
      virtual void on_closed() {}
    };

    struct path_addresses {
      sockaddr_storage local {};
      socklen_t local_length = 0;
      sockaddr_storage remote {};
      socklen_t remote_length = 0;
    };

    quic_connection(quic_server &server, path_addresses path, std::shared_ptr<quic_credentials> credentials);
    ~quic_connection();
    quic_connection(const quic_connection &) = delete;
    quic_connection &operator=(const quic_connection &) = delete;

    // Accepts the client's first Initial; false leaves nothing behind.
    // address_proven when the Initial carried a valid address token;
    // original_dcid is set when that token answered a Retry.
    bool accept(const ngtcp2_pkt_hd &header, bool address_proven = false, const ngtcp2_cid *original_dcid = nullptr);
    // Counted among the handshakes in progress until it completes or the
    // connection goes; then among the established connections.
    void hold_handshake_slot(handshake_admission::slot slot) { handshake_slot_ = std::move(slot); }
    void set_application(std::unique_ptr<application> app);
    application *app() const { return app_.get(); }

    // One received datagram; then whatever is due is written.
    void on_packet(const std::uint8_t *data, std::size_t size, std::uint64_t now);
    void on_expiry(std::uint64_t now);
    std::uint64_t expiry() const;
    // Writes every packet that is due now.
    void flush(std::uint64_t now);

    std::int64_t open_uni_stream();
    std::int64_t open_bidi_stream();
    // Queued until acknowledged; fin ends the stream after these bytes.
    void send_stream(std::int64_t stream_id, std::string bytes, bool fin);
    std::size_t unacknowledged(std::int64_t stream_id) const;
    void shutdown_stream_read(std::int64_t stream_id, std::uint64_t code);
    void shutdown_stream_write(std::int64_t stream_id, std::uint64_t code);
    // The application has taken these bytes: the peer may send as much more.
    void consume(std::int64_t stream_id, std::size_t size);
    // Queued for the next packets; false when datagrams are off or too large.
    bool send_datagram(std::string bytes);
    // Ends the connection with an application error code and a reason.
    void close(std::uint64_t code, const std::string &reason);

    // A request of the peer's whose head arrived, a WebTransport session among
    // them: while one is open the connection is in use, and keep-alive PINGs
    // hold it. One with none in use is closed request_wait after its
    // handshake or its last request, whatever the peer sends meanwhile.
    void note_request(std::int64_t stream_id);

    bool finished() const { return finished_; }
    const path_addresses &path() const { return path_; }
    ngtcp2_conn *native() const { return conn_; }
    // Every connection id this connection answers to, for the server's table.
    std::vector<std::string> connection_ids() const;

  private:
    struct close_reason {
      bool application = true;
      std::uint64_t code = 0;
      std::string text;
    };

    // The library sends and resends straight from these bytes until they are
    // acknowledged, so each piece keeps its address: pieces are queued whole
    // and dropped whole once every byte of them was acknowledged.
    struct outgoing_stream {
      std::deque<std::string> pieces;  // the first one starts at offset base
      std::uint64_t base = 0;
      std::uint64_t end = 0;  // offset after the last queued byte
      std::uint64_t sent = 0;
      bool fin = false;
      bool fin_sent = false;
      bool blocked = false;

      bool has_unsent() const { return sent < end; }
      // The queued bytes from offset sent to the end of their piece.
      std::pair<std::uint8_t *, std::size_t> unsent();
      void acknowledge(std::uint64_t upto);
    };

    void end(close_reason why);
    void write_close(const ngtcp2_connection_close_error &failure, std::uint64_t now);
    void fail(int liberr, std::uint64_t now);
    void note_stream_closed(std::int64_t stream_id);
    void await_request();
    void send_packet(const std::uint8_t *data, std::size_t size);
    void start_drain(std::uint64_t now);

    static int on_recv_stream_data(ngtcp2_conn *, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t *data,
                                   std::size_t size, void *user_data, void *);
    static int on_acked(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t offset, std::uint64_t size, void *user_data, void *);
    static int on_stream_close(ngtcp2_conn *, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void *user_data, void *);
    static int on_stream_reset(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void *user_data, void *);
    static int on_stop_sending(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t code, void *user_data, void *);
    static int on_handshake_completed(ngtcp2_conn *, void *user_data);
    static int on_recv_datagram(ngtcp2_conn *, std::uint32_t, const std::uint8_t *data, std::size_t size, void *user_data);
    static int on_extend_max_stream_data(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t, void *user_data, void *);
    static int on_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, std::uint8_t *token, std::size_t length, void *user_data);
    static int on_remove_connection_id(ngtcp2_conn *, const ngtcp2_cid *cid, void *user_data);
    static ngtcp2_conn *conn_from_ref(ngtcp2_crypto_conn_ref *ref);

    quic_server &server_;
    path_addresses path_;
    std::shared_ptr<quic_credentials> credentials_;
    ngtcp2_crypto_conn_ref conn_ref_ {};
    ngtcp2_conn *conn_ = nullptr;
    gnutls_session_ptr session_;
    std::unique_ptr<application> app_;
    handshake_admission::slot handshake_slot_;
    handshake_admission::slot established_slot_;
    std::set<std::int64_t> open_requests_;
    // While no request is in use: when the connection is closed.
    std::uint64_t request_deadline_ = 0;
    std::map<std::int64_t, outgoing_stream> outgoing_;
    std::int64_t last_served_ = -1;  // streams take turns from the one after it
    std::deque<std::string> datagrams_;
    std::string close_packet_;
    std::uint64_t drain_until_ = 0;
    bool closing_ = false;
    bool finished_ = false;
    bool in_callback_ = false;
    // A close asked for inside a library callback waits until it returns.
    std::optional<close_reason> pending_close_;
  };

  // Thread-safe reference to one connection for tasks off the loop.
  class quic_connection_handle {
  public:
    quic_connection_handle(quic_server &server, std::weak_ptr<quic_connection> connection):
        server_(server), connection_(std::move(connection)) {}
    // Runs on the loop while the connection still exists.
    void post(std::function<void(quic_connection &)> action);
    void close(std::uint64_t code, std::string reason);

  private:
    quic_server &server_;
    std::weak_ptr<quic_connection> connection_;
  };

}  // namespace quillmere
