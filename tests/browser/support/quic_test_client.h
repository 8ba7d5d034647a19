#pragma once
// One HTTP/3 client connection of the gateway's tests over a UDP socket it
// may share with others of its kind: a TLS session that trusts whatever the
// gateway shows (the tests made it), the QUIC library's callbacks, packets in
// and out, and the client's HTTP/3 control stream and requests. A tool hears
// of its connection's events through a listener.

#include "http3/qpack.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/gnutls.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gateway_test {

  class quic_test_client {
  public:
    class listener {
    public:
      virtual ~listener() = default;
      virtual void handshake_completed() {}
      virtual void retry() {}
      virtual void new_token(std::string_view) {}
      // The server may address this client by a new id from now on.
      virtual void new_id(const std::string &) {}
    };

    // Dials remote from the socket, which is bound to local; a token, when
    // given, goes into the first Initial.
    quic_test_client(int udp, const sockaddr_in &local, const sockaddr_in &remote, listener &events, const std::string &token = {});
    ~quic_test_client();
    quic_test_client(const quic_test_client &) = delete;
    quic_test_client &operator=(const quic_test_client &) = delete;

    // Of the ids this client chooses, by which the server addresses it.
    static constexpr std::size_t id_length = 18;

    bool ok() const { return conn_ != nullptr; }
    // The id the server addresses this client's packets to.
    const std::string &id() const { return id_; }

    // One datagram from the server: 0 or the library's error
    // (NGTCP2_ERR_DRAINING once the server closed the connection).
    int read(const std::uint8_t *data, std::size_t size);
    // Queued stream bytes and whatever else is due go out.
    void write();
    // The timer, when it is due: 0 or the library's error (NGTCP2_ERR_IDLE_CLOSE...).
    int expire();
    std::uint64_t expiry() const;
    // Sends our CONNECTION_CLOSE.
    void close();
    // The server's CONNECTION_CLOSE, after read() returned NGTCP2_ERR_DRAINING.
    ngtcp2_connection_close_error peer_close() const;

    // The control stream with SETTINGS as a browser's, then the request;
    // false when the streams cannot be opened or the fields do not encode.
    bool request(const quillmere::h3::field_list &fields, bool fin = true);
    // Raw bytes on a new request stream, left open.
    bool open_request_stream(std::string bytes);
    // The fields of the latest request's reply, once its first HEADERS frame is whole.
    std::optional<quillmere::h3::field_list> reply();
    // PINGs of our own whenever the connection has been quiet this long.
    void keep_alive(std::chrono::milliseconds interval);

  private:
    static int on_handshake_completed(ngtcp2_conn *, void *user_data);
    static int on_stream_data(ngtcp2_conn *conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t *data,
                              std::size_t length, void *user_data, void *);
    static int on_retry(ngtcp2_conn *conn, const ngtcp2_pkt_hd *header, void *user_data);
    static int on_new_token(ngtcp2_conn *, const ngtcp2_vec *token, void *user_data);
    static int on_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, std::uint8_t *token, std::size_t length, void *user_data);
    bool open_control_stream();
    void send(const std::uint8_t *data, std::size_t size);

    ngtcp2_crypto_conn_ref conn_ref_ {};
    ngtcp2_conn *conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    int udp_;
    sockaddr_in local_;
    sockaddr_in remote_;
    listener &events_;
    ngtcp2_get_new_connection_id fresh_id_ = nullptr;  // every client's own
    std::string id_;
    quillmere::h3::qpack_codec qpack_;
    std::int64_t control_stream_ = -1;
    std::int64_t request_stream_ = -1;
    std::string reply_bytes_;
    // What each stream sends. The library resends lost bytes from where it
    // was given them, so they stay until the connection goes.
    struct outgoing_stream {
      std::string bytes;
      std::size_t sent = 0;
      bool fin = false;
      bool fin_sent = false;
    };
    std::map<std::int64_t, outgoing_stream> outgoing_;
  };

}  // namespace gateway_test
