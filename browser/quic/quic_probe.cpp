/*
 * Dials a QUIC server from a connected, non-blocking UDP socket and drives the client handshake on
 * the calling thread until it completes, fails or exhausts its time budget. One probe_state on the
 * stack ties the libraries together: GnuTLS reaches it through the session pointer to check the
 * certificate, and ngtcp2 through its user data to report completion. The loop alternates between
 * writing due packets, waiting for input and running timers. Success also needs the h3 protocol to
 * have been negotiated and a closing packet to have been written; it is reported as an empty
 * error.
 */
#include "quic/quic_probe.h"
#include "quic/client_callbacks.h"

#include "common/address.h"
#include "quic/quic_server.h"
#include "quic/tls_session.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quillmere {

  namespace {
    // conn_ref comes first: the TLS library hands its address back to the QUIC library.
    struct probe_state {
      ngtcp2_crypto_conn_ref conn_ref {};
      // Null until ngtcp2_conn_client_new fills it in; conn_free deletes the connection, not this
      // struct.
      ngtcp2_conn *conn = nullptr;
      std::string expected_leaf;  // DER
      std::string host;
      // Written by verify_peer before it rejects the server, since a bare -1 cannot carry the
      // reason through the library; the failure lambda prefers this text to the library's own.
      std::string verify_failure;
      bool handshake_done = false;
    };

    ngtcp2_conn *conn_of(ngtcp2_crypto_conn_ref *ref) {
      // The reference and the probe_state share an address only while conn_ref is the first
      // member. A field placed before it would make this cast read the wrong memory.
      return reinterpret_cast<probe_state *>(ref)->conn;
    }

    int handshake_completed(ngtcp2_conn *, void *user_data) {
      static_cast<probe_state *>(user_data)->handshake_done = true;
      return 0;
    }

    // The pool holds only the served leaf: the peer must present exactly it,
    // valid for the identity's host.
    int verify_peer(gnutls_session_t session) {
      auto *state = static_cast<probe_state *>(gnutls_session_get_ptr(session));
      unsigned int count = 0;
      const auto *peers = gnutls_certificate_get_peers(session, &count);
      if (!peers || count == 0) {
        state->verify_failure = "tls: server presented no certificate";
        return -1;
      }
      // Comparing the whole DER encoding stands in for building a chain, so a certificate with the
      // same key but any other differing byte is refused. TLS puts the server's own certificate
      // first, hence index 0.
      if (std::string(reinterpret_cast<const char *>(peers[0].data), peers[0].size) != state->expected_leaf) {
        state->verify_failure = "tls: failed to verify certificate: x509: certificate signed by unknown authority";
        return -1;
      }
      // d2i_X509 advances the pointer it is given, so it gets a copy and the peer list stays as it
      // was.
      const auto *at = peers[0].data;
      x509_ptr leaf(d2i_X509(nullptr, &at, static_cast<long>(peers[0].size)));
      if (!leaf) {
        state->verify_failure = "x509: malformed certificate";
        return -1;
      }
      if (auto mismatch = verify_hostname(leaf.get(), state->host)) {
        state->verify_failure = "tls: failed to verify certificate: " + mismatch.text();
        return -1;
      }
      return 0;
    }

    struct socket_closer {
      int fd;
      ~socket_closer() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    };

    struct credentials_free {
      void operator()(gnutls_certificate_credentials_t credentials) const { gnutls_certificate_free_credentials(credentials); }
    };
  }  // namespace

  error probeBrowserQUIC(const context_ptr &ctx, const std::string &local_address, const fileIdentity &identity) {
    auto budget = context::with_timeout(ctx, std::chrono::seconds(5));
    auto parts = split_host_port(local_address);
    if (!parts) {
      return parts.failure();
    }
    auto host = parts->first;
    auto ip = ip_address::parse(host);
    if (!ip) {
      return error("quic probe: " + local_address + " is not an address");
    }
    if (ip->is_unspecified()) {
      ip = ip_address::parse(ip->is_v4() || ip->is_v4_in_v6() ? "127.0.0.1" : "::1");
    }
    auto certificate = identity.getCertificate();
    if (!certificate) {
      return certificate.failure();
    }

    sockaddr_storage remote {};
    socklen_t remote_length = 0;
    auto port = static_cast<std::uint16_t>(std::stoi(parts->second));
    if (ip->is_v4()) {
      auto &v4 = reinterpret_cast<sockaddr_in &>(remote);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      std::memcpy(&v4.sin_addr, ip->bytes().data() + 12, 4);
      remote_length = sizeof(v4);
    }
    else {
      auto &v6 = reinterpret_cast<sockaddr_in6 &>(remote);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      std::memcpy(&v6.sin6_addr, ip->bytes().data(), 16);
      remote_length = sizeof(v6);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer for send and recv, lets the kernel
    // choose the local address read below, and lets a refused port surface as ECONNREFUSED.
    socket_closer udp {::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (udp.fd < 0 || ::connect(udp.fd, reinterpret_cast<sockaddr *>(&remote), remote_length) != 0) {
      return system_error("dial udp " + join_host_port(ip->text(), parts->second), errno);
    }
    sockaddr_storage local {};
    socklen_t local_length = sizeof(local);
    ::getsockname(udp.fd, reinterpret_cast<sockaddr *>(&local), &local_length);

    probe_state state;
    state.conn_ref.get_conn = conn_of;
    state.expected_leaf = der_of((*certificate)->leaf());
    state.host = identity.host();

    gnutls_certificate_credentials_t raw_credentials = nullptr;
    gnutls_certificate_allocate_credentials(&raw_credentials);
    // Declared before the session so that it is destroyed after it: the session refers to these
    // credentials and does not copy them.
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, credentials_free> credentials(raw_credentials);
    gnutls_certificate_set_verify_function(raw_credentials, verify_peer);

    gnutls_session_t raw_session = nullptr;
    if (gnutls_init(&raw_session, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) {
      return error("quic probe: TLS session unavailable");
    }
    gnutls_session_ptr session(raw_session);
    gnutls_datum_t h3 {reinterpret_cast<unsigned char *>(const_cast<char *>("h3")), 2};
    if (gnutls_priority_set_direct(raw_session, quic_tls_priority, nullptr) != GNUTLS_E_SUCCESS ||
        ngtcp2_crypto_gnutls_configure_client_session(raw_session) != 0 ||
        gnutls_credentials_set(raw_session, GNUTLS_CRD_CERTIFICATE, raw_credentials) != GNUTLS_E_SUCCESS ||
        gnutls_alpn_set_protocols(raw_session, &h3, 1, 0) != GNUTLS_E_SUCCESS) {
      return error("quic probe: TLS session unavailable");
    }
    // Server name indication carries DNS names, not address literals, so a host that parses as an
    // IP address is left out.
    if (!ip_address::parse(state.host)) {
      gnutls_server_name_set(raw_session, GNUTLS_NAME_DNS, state.host.data(), state.host.size());
    }
    gnutls_session_set_ptr(raw_session, &state);

    ngtcp2_callbacks callbacks = quic_client_callbacks();
    callbacks.handshake_completed = handshake_completed;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the times later passed to the write, read and expiry calls.
    settings.initial_ts = quic_server::now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limit what the server may send here: 1 << 20 is 1 MiB for the whole connection, 1 <<
    // 18 is 256 KiB for one stream.
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 18;
    params.initial_max_stream_data_uni = 1 << 18;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 5 * NGTCP2_SECONDS;
    params.max_datagram_frame_size = 65535;

    // The client invents the first destination id, and the server replaces it with its own in its
    // reply. QUIC requires at least 8 unpredictable bytes here and allows 20 at most.
    ngtcp2_cid dcid {};
    dcid.datalen = 18;
    RAND_bytes(dcid.data, static_cast<int>(dcid.datalen));
    ngtcp2_cid scid {};
    scid.datalen = 18;
    RAND_bytes(scid.data, static_cast<int>(scid.datalen));
    ngtcp2_path path {};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&local);
    path.local.addrlen = local_length;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&remote);
    path.remote.addrlen = remote_length;
    if (ngtcp2_conn_client_new(&state.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr, &state) != 0) {
      return error("quic probe: connection unavailable");
    }
    // Declared after the session, so on every later return the connection is deleted while its TLS
    // session still exists.
    struct conn_free {
      ngtcp2_conn *conn;
      ~conn_free() { ngtcp2_conn_del(conn); }
    } freeing {state.conn};
    // Needed before the first write, which has to draw the ClientHello from this session.
    ngtcp2_conn_set_tls_native_handle(state.conn, raw_session);

    std::array<std::uint8_t, 65536> buffer {};
    auto failure = [&](int liberr) {
      if (!state.verify_failure.empty()) {
        return error(state.verify_failure);
      }
      return error(std::string("quic probe: ") + ngtcp2_strerror(liberr));
    };
    // Returns 0 once nothing more is due or after 16 packets, so a long burst cannot keep the loop
    // from reading; a negative result is a library error. The send result is dropped because QUIC
    // retransmits lost handshake data.
    auto send_due = [&](std::uint64_t now) -> int {
      for (int packets = 0; packets < 16; ++packets) {
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info {};
        auto written = ngtcp2_conn_write_pkt(state.conn, &storage.path, &info, buffer.data(), 1452, now);
        if (written <= 0) {
          return static_cast<int>(written);
        }
        (void) ::send(udp.fd, buffer.data(), static_cast<std::size_t>(written), 0);
      }
      return 0;
    };
    while (!state.handshake_done) {
      auto now = quic_server::now();
      if (int sent = send_due(now); sent != 0) {
        return failure(sent);
      }
      if (budget->done()) {
        return budget->err().is(error_kind::timed_out) ? error("timeout: no recent network activity", error_kind::timed_out) : budget->err();
      }
      auto expiry = ngtcp2_conn_get_expiry(state.conn);
      // Rounded up so that poll does not wake just before the timer: 3.2 ms left gives 3 + 1 = 4
      // ms. The 50 ms cap makes the loop look at the budget again even when the next timer is far
      // off.
      auto wait_ms = expiry <= now ? 0 : std::min<std::uint64_t>((expiry - now) / NGTCP2_MILLISECONDS + 1, 50);
      pollfd entry {udp.fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(wait_ms));
      now = quic_server::now();
      if (ready > 0) {
        auto got = ::recv(udp.fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          ngtcp2_pkt_info info {};
          int read = ngtcp2_conn_read_pkt(state.conn, &path, &info, buffer.data(), static_cast<std::size_t>(got), now);
          if (read != 0) {
            return failure(read);
          }
        }
        else if (got < 0 && errno == ECONNREFUSED) {
          // Nothing is listening on the port, so the probe ends at once instead of using up its
          // budget. Other receive errors, such as EAGAIN after a spurious wakeup, just lead to
          // another pass.
          return system_error("dial udp " + local_address, ECONNREFUSED);
        }
      }
      // Asked again because the packet just read may have moved the timer. Handling the expiry
      // sends nothing itself; whatever it makes due goes out through send_due on the next pass.
      if (ngtcp2_conn_get_expiry(state.conn) <= now) {
        int expired = ngtcp2_conn_handle_expiry(state.conn, now);
        if (expired != 0) {
          return failure(expired);
        }
      }
    }
    // Offering h3 does not make the handshake fail when the server selects nothing, so the outcome
    // is checked here.
    gnutls_datum_t selected {};
    if (gnutls_alpn_get_selected_protocol(raw_session, &selected) != GNUTLS_E_SUCCESS || selected.size != 2 ||
        std::memcmp(selected.data, "h3", 2) != 0) {
      return error("tls: no application protocol");
    }
    // Our Finished first: the server then sees a completed handshake closed,
    // not a handshake in progress to keep until it drains.
    if (int sent = send_due(quic_server::now()); sent != 0) {
      return failure(sent);
    }
    ngtcp2_connection_close_error close_error;
    ngtcp2_connection_close_error_default(&close_error);
    static constexpr char reason[] = "readiness probe complete";
    // The length leaves out the terminating zero: 24 bytes of the 25 in the array.
    ngtcp2_connection_close_error_set_application_error(&close_error, 0, reinterpret_cast<const std::uint8_t *>(reason), sizeof(reason) - 1);
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info {};
    auto written = ngtcp2_conn_write_connection_close(state.conn, &storage.path, &info, buffer.data(), 1452, &close_error, quic_server::now());
    if (written < 0) {
      return failure(static_cast<int>(written));
    }
    // Unlike in send_due, a failed send is reported, as no later pass would repeat this packet.
    // The probe does not wait for an answer to it.
    if (written > 0 && ::send(udp.fd, buffer.data(), static_cast<std::size_t>(written), 0) < 0) {
      return system_error("write udp", errno);
    }
    return {};
  }

}  // namespace quillmere
