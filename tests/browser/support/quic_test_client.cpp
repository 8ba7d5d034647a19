/*
 * Runs one ngtcp2 client connection over a UDP socket that the caller owns and polls. The
 * constructor ties the TLS session, the callbacks and the connection together; after that the
 * caller passes datagrams to read(), calls expire() when expiry() comes due, and calls write() to
 * send. Opening a stream or a request only queues bytes in outgoing_, so nothing leaves before the
 * next write(). Callbacks run inside the library's calls, pass events to the listener and collect
 * the latest request's reply for reply() to parse.
 */
#include "support/quic_test_client.h"

#include "http3/framing.h"
#include "quic/client_callbacks.h"
#include "quic/quic_server.h"
#include "quic/tls_session.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <sys/socket.h>

#include <array>

namespace gateway_test {

  using quillmere::quic_server;
  namespace h3 = quillmere::h3;

  namespace {
    constexpr std::size_t packet_size = 1452;

    // The crypto helpers reach the connection through the TLS session's pointer, which holds a
    // conn_ref. Its user_data is the connection itself here, not the client object.
    ngtcp2_conn *conn_of(ngtcp2_crypto_conn_ref *ref) {
      return static_cast<ngtcp2_conn *>(ref->user_data);
    }

    // The path only points at the two addresses, so they must outlive its use.
    ngtcp2_path path_of(sockaddr_in &local, sockaddr_in &remote) {
      ngtcp2_path path {};
      path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&local);
      path.local.addrlen = sizeof(local);
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&remote);
      path.remote.addrlen = sizeof(remote);
      return path;
    }

    // The first HEADERS frame on a stream, once it is whole.
    std::optional<std::string> headers_frame(std::string_view rest) {
      while (auto header = h3::read_frame_header(rest)) {
        // An incomplete frame of whatever type ends the search, since the next frame's start is
        // not here yet. The caller tries again when more bytes have come.
        if (rest.size() < header->header_size + header->length) {
          return std::nullopt;
        }
        if (header->type == h3::frame_headers) {
          return std::string(rest.substr(header->header_size, header->length));
        }
        rest.remove_prefix(header->header_size + header->length);
      }
      return std::nullopt;
    }
  }  // namespace

  // On a failed step it returns with conn_ null, which ok() reports; the other methods that use
  // the connection need ok() to be true.
  quic_test_client::quic_test_client(int udp, const sockaddr_in &local, const sockaddr_in &remote, listener &events, const std::string &token):
      udp_(udp), local_(local), remote_(remote), events_(events) {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_datum_t alpn {reinterpret_cast<unsigned char *>(const_cast<char *>("h3")), 2};
    if (gnutls_priority_set_direct(session_, quillmere::quic_tls_priority, nullptr) != GNUTLS_E_SUCCESS ||
        ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != GNUTLS_E_SUCCESS ||
        gnutls_alpn_set_protocols(session_, &alpn, 1, 0) != GNUTLS_E_SUCCESS) {
      return;
    }
    conn_ref_.get_conn = conn_of;
    gnutls_session_set_ptr(session_, &conn_ref_);

    ngtcp2_callbacks callbacks = quillmere::quic_client_callbacks();
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_stream_data;
    callbacks.recv_retry = on_retry;
    callbacks.recv_new_token = on_new_token;
    // The default generator is saved before it is replaced, because on_new_connection_id() still
    // calls it to make the id.
    fresh_id_ = callbacks.get_new_connection_id;
    callbacks.get_new_connection_id = on_new_connection_id;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_server::now();
    if (!token.empty()) {
      settings.token = {reinterpret_cast<std::uint8_t *>(const_cast<char *>(token.data())), token.size()};
    }
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The server may send 4 MiB in total and 1 MiB per stream before it needs more credit, which
    // on_stream_data() grants as bytes arrive.
    params.initial_max_data = 1 << 22;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_streams_uni = 8;
    params.initial_max_streams_bidi = 8;
    params.max_idle_timeout = 10 * NGTCP2_SECONDS;
    // A nonzero value tells the server that this client accepts DATAGRAM frames.
    params.max_datagram_frame_size = 65535;

    ngtcp2_cid dcid {}, scid {};
    dcid.datalen = scid.datalen = id_length;
    RAND_bytes(dcid.data, id_length);
    RAND_bytes(scid.data, id_length);
    // The source id is the one the server puts in its packets to us; dcid is only a random first
    // guess at the server's.
    id_.assign(reinterpret_cast<const char *>(scid.data), scid.datalen);
    auto path = path_of(local_, remote_);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr, this) != 0) {
      conn_ = nullptr;
      return;
    }
    // The connection exists only now, and conn_of() must find it before the first handshake packet
    // is made.
    conn_ref_.user_data = conn_;
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
  }

  quic_test_client::~quic_test_client() {
    // The connection refers to the session, and the session to the credentials, so they go in that
    // order.
    if (conn_) {
      ngtcp2_conn_del(conn_);
    }
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
  }

  // A datagram the socket does not take at once is treated as lost on the way, and QUIC's own
  // recovery deals with it.
  void quic_test_client::send(const std::uint8_t *data, std::size_t size) {
    (void) ::sendto(udp_, data, size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&remote_), sizeof(remote_));
  }

  int quic_test_client::read(const std::uint8_t *data, std::size_t size) {
    auto path = path_of(local_, remote_);
    ngtcp2_pkt_info info {};
    return ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, quic_server::now());
  }

  void quic_test_client::write() {
    std::array<std::uint8_t, packet_size> buffer {};
    auto now = quic_server::now();
    for (auto &[stream_id, pending] : outgoing_) {
      // A stream with no bytes left still needs a pass while its fin is unsent.
      while (pending.sent < pending.bytes.size() || (pending.fin && !pending.fin_sent)) {
        ngtcp2_vec data {reinterpret_cast<std::uint8_t *>(pending.bytes.data()) + pending.sent, pending.bytes.size() - pending.sent};
        ngtcp2_ssize taken = -1;
        auto written = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buffer.data(), buffer.size(), &taken,
                                                 pending.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, stream_id, &data, 1, now);
        // Zero means nothing can go out now, for instance because of congestion control, and a
        // negative value is an error such as a blocked stream. The rest stays queued for the next
        // write().
        if (written <= 0) {
          break;
        }
        // A packet can be written without any stream data in it; taken is then -1 and sent must
        // not move.
        if (taken >= 0) {
          pending.sent += static_cast<std::size_t>(taken);
          // The fin travels only with the last byte. If 3000 bytes go out as 1400, 1400 and 200,
          // it counts as sent after the third packet.
          pending.fin_sent = pending.fin && pending.sent == pending.bytes.size();
        }
        send(buffer.data(), static_cast<std::size_t>(written));
      }
    }
    // Sends acknowledgements, handshake data, resends and PINGs, at most 16 packets per call.
    for (int packets = 0; packets < 16; ++packets) {
      auto written = ngtcp2_conn_write_pkt(conn_, nullptr, nullptr, buffer.data(), buffer.size(), now);
      if (written <= 0) {
        break;
      }
      send(buffer.data(), static_cast<std::size_t>(written));
    }
  }

  // Handling the timer only updates the connection's state; whatever it makes due, such as a
  // probe, goes out with the next write().
  int quic_test_client::expire() {
    auto now = quic_server::now();
    return ngtcp2_conn_get_expiry(conn_) <= now ? ngtcp2_conn_handle_expiry(conn_, now) : 0;
  }

  std::uint64_t quic_test_client::expiry() const {
    return ngtcp2_conn_get_expiry(conn_);
  }

  void quic_test_client::close() {
    std::array<std::uint8_t, packet_size> buffer {};
    ngtcp2_connection_close_error failure;
    ngtcp2_connection_close_error_default(&failure);
    auto written = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buffer.data(), buffer.size(), &failure, quic_server::now());
    if (written > 0) {
      send(buffer.data(), static_cast<std::size_t>(written));
    }
  }

  ngtcp2_connection_close_error quic_test_client::peer_close() const {
    ngtcp2_connection_close_error closed;
    ngtcp2_conn_get_connection_close_error(conn_, &closed);
    return closed;
  }

  bool quic_test_client::open_control_stream() {
    if (control_stream_ >= 0) {
      return true;
    }
    if (ngtcp2_conn_open_uni_stream(conn_, &control_stream_, nullptr) != 0) {
      return false;
    }
    std::string bytes;
    // A unidirectional stream starts with its type, and SETTINGS must be the first frame on the
    // control stream.
    h3::write_varint(bytes, h3::stream_control);
    // HTTP datagrams and WebTransport, as a browser announces them.
    bytes += h3::encode_settings({{0x33, 1}, {0x2b603742, 1}, {0xc671706a, 1}});
    // Map nodes do not move when other streams are added, so the library's pointers into these
    // bytes stay good.
    outgoing_[control_stream_].bytes = std::move(bytes);
    return true;
  }

  bool quic_test_client::request(const h3::field_list &fields, bool fin) {
    if (!open_control_stream() || ngtcp2_conn_open_bidi_stream(conn_, &request_stream_, nullptr) != 0) {
      return false;
    }
    auto section = qpack_.encode(request_stream_, fields);
    if (!section) {
      return false;
    }
    // Clears the previous reply, because reply() parses from the first byte collected for the
    // latest request stream.
    reply_bytes_.clear();
    auto &pending = outgoing_[request_stream_];
    pending.bytes = h3::frame(h3::frame_headers, *section);
    pending.fin = fin;
    return true;
  }

  // Sends the bytes unframed and without a fin, and opens no control stream, so a case can try
  // input that request() would never produce.
  bool quic_test_client::open_request_stream(std::string bytes) {
    if (ngtcp2_conn_open_bidi_stream(conn_, &request_stream_, nullptr) != 0) {
      return false;
    }
    outgoing_[request_stream_].bytes = std::move(bytes);
    return true;
  }

  std::optional<h3::field_list> quic_test_client::reply() {
    auto section = headers_frame(reply_bytes_);
    if (!section) {
      return std::nullopt;
    }
    return qpack_.decode(request_stream_, *section);
  }

  void quic_test_client::keep_alive(std::chrono::milliseconds interval) {
    // The library counts in nanoseconds: 5000 ms becomes 5,000,000,000. An interval below the 10
    // second idle timeout keeps a quiet connection open.
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(interval.count()) * NGTCP2_MILLISECONDS);
  }

  int quic_test_client::on_handshake_completed(ngtcp2_conn *, void *user_data) {
    static_cast<quic_test_client *>(user_data)->events_.handshake_completed();
    return 0;
  }

  int quic_test_client::on_stream_data(ngtcp2_conn *conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, const std::uint8_t *data,
                                       std::size_t length, void *user_data, void *) {
    auto *self = static_cast<quic_test_client *>(user_data);
    std::string_view bytes(reinterpret_cast<const char *>(data), length);
    if (stream_id == self->request_stream_) {
      self->reply_bytes_.append(bytes);
    }
    // Credit is returned for bytes of every stream, even those not kept; otherwise the server
    // would stall once it had used up the initial limits.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }

  int quic_test_client::on_retry(ngtcp2_conn *conn, const ngtcp2_pkt_hd *header, void *user_data) {
    static_cast<quic_test_client *>(user_data)->events_.retry();
    // The library's handler must still run: it derives new Initial keys from the id in the Retry,
    // without which the handshake cannot go on.
    return ngtcp2_crypto_recv_retry_cb(conn, header, user_data);
  }

  int quic_test_client::on_new_token(ngtcp2_conn *, const ngtcp2_vec *token, void *user_data) {
    // The view covers the library's memory, so a listener copies what it wants to keep.
    static_cast<quic_test_client *>(user_data)->events_.new_token(std::string_view(reinterpret_cast<const char *>(token->base), token->len));
    return 0;
  }

  int quic_test_client::on_new_connection_id(ngtcp2_conn *conn, ngtcp2_cid *cid, std::uint8_t *token, std::size_t length, void *user_data) {
    auto *self = static_cast<quic_test_client *>(user_data);
    int made = self->fresh_id_(conn, cid, token, length, user_data);
    // Only an id that was really made is announced, so clients sharing a socket can route packets
    // by it.
    if (made == 0) {
      self->events_.new_id(std::string(reinterpret_cast<const char *>(cid->data), cid->datalen));
    }
    return made;
  }

}  // namespace gateway_test
