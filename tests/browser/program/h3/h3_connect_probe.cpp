// An HTTP/3 client of one request for the gateway's tests: it dials the
// gateway over QUIC (trusting whatever certificate it shows: the tests made
// it), sends its SETTINGS and one request, and prints the reply's header
// section as one JSON object on stdout. A WebTransport upgrade is a CONNECT
// with the :protocol "webtransport"; browsers do not show its reply's
// headers, so this client does.
//   h3_connect_probe PORT METHOD PATH [PROTOCOL [ORIGIN]]

#include "http3/framing.h"
#include "http3/qpack.h"
#include "quic/client_callbacks.h"
#include "quic/quic_server.h"
#include "quic/tls_session.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>

using namespace quillmere;

namespace {
  struct client {
    ngtcp2_crypto_conn_ref conn_ref {};  // first: the TLS library hands its address back
    ngtcp2_conn *conn = nullptr;
    bool handshake_done = false;
    std::int64_t request_stream = -1;
    std::string reply_bytes;
    bool reply_ended = false;
  };

  ngtcp2_conn *conn_of(ngtcp2_crypto_conn_ref *ref) {
    return reinterpret_cast<client *>(ref)->conn;
  }

  int handshake_completed(ngtcp2_conn *, void *user_data) {
    static_cast<client *>(user_data)->handshake_done = true;
    return 0;
  }

  int stream_data(ngtcp2_conn *conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t *data,
                  std::size_t length, void *user_data, void *) {
    auto *self = static_cast<client *>(user_data);
    if (stream_id == self->request_stream) {
      self->reply_bytes.append(reinterpret_cast<const char *>(data), length);
      self->reply_ended = self->reply_ended || (flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    }
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }

  // The first HEADERS frame of the reply, once it is whole.
  std::optional<std::string> reply_section(const std::string &bytes) {
    std::string_view rest = bytes;
    while (auto header = h3::read_frame_header(rest)) {
      if (rest.size() < header->header_size + header->length) {
        return std::nullopt;
      }
      auto payload = rest.substr(header->header_size, header->length);
      if (header->type == h3::frame_headers) {
        return std::string(payload);
      }
      rest.remove_prefix(header->header_size + header->length);
    }
    return std::nullopt;
  }

  int fail(const std::string &why) {
    std::cerr << "h3_connect_probe: " << why << "\n";
    return 1;
  }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    return fail("usage: PORT METHOD PATH [PROTOCOL [ORIGIN]]");
  }
  const std::string port = argv[1];
  const std::string authority = "127.0.0.1:" + port;
  h3::field_list request {{":method", argv[2]}, {":scheme", "https"}, {":authority", authority}, {":path", argv[3]}};
  if (argc > 4 && *argv[4]) {
    request.insert(request.begin() + 1, {":protocol", argv[4]});
  }
  if (argc > 5) {
    request.emplace_back("origin", argv[5]);
  }

  sockaddr_in remote {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0 || ::connect(udp, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
    return fail("cannot dial");
  }
  sockaddr_storage local {};
  socklen_t local_length = sizeof(local);
  ::getsockname(udp, reinterpret_cast<sockaddr *>(&local), &local_length);

  client self;
  self.conn_ref.get_conn = conn_of;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_datum_t alpn {reinterpret_cast<unsigned char *>(const_cast<char *>("h3")), 2};
  if (gnutls_priority_set_direct(session, quic_tls_priority, nullptr) != GNUTLS_E_SUCCESS ||
      ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != GNUTLS_E_SUCCESS ||
      gnutls_alpn_set_protocols(session, &alpn, 1, 0) != GNUTLS_E_SUCCESS) {
    return fail("no TLS session");
  }
  gnutls_session_set_ptr(session, &self.conn_ref);

  ngtcp2_callbacks callbacks = quic_client_callbacks();
  callbacks.handshake_completed = handshake_completed;
  callbacks.recv_stream_data = stream_data;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_server::now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 22;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_streams_uni = 8;
  params.initial_max_streams_bidi = 8;
  params.max_idle_timeout = 10 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;

  ngtcp2_cid dcid {}, scid {};
  dcid.datalen = scid.datalen = 18;
  RAND_bytes(dcid.data, 18);
  RAND_bytes(scid.data, 18);
  ngtcp2_path path {};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&local);
  path.local.addrlen = local_length;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&remote);
  path.remote.addrlen = sizeof(remote);
  if (ngtcp2_conn_client_new(&self.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params, nullptr,
                             &self) != 0) {
    return fail("no connection");
  }
  ngtcp2_conn_set_tls_native_handle(self.conn, session);
  struct owned {
    ngtcp2_conn *conn;
    gnutls_session_t session;
    gnutls_certificate_credentials_t credentials;
    int udp;
    ~owned() {
      ngtcp2_conn_del(conn);
      gnutls_deinit(session);
      gnutls_certificate_free_credentials(credentials);
      ::close(udp);
    }
  } closing {self.conn, session, credentials, udp};

  // Stream data still to go out, by stream; the request's ends its stream.
  std::map<std::int64_t, std::pair<std::string, bool>> outgoing;
  h3::qpack_codec qpack;
  std::array<std::uint8_t, 65536> buffer {};
  auto flush = [&](std::uint64_t now) {
    for (auto &[stream_id, pending] : outgoing) {
      while (!pending.first.empty() || pending.second) {
        ngtcp2_vec data {reinterpret_cast<std::uint8_t *>(pending.first.data()), pending.first.size()};
        ngtcp2_ssize taken = -1;
        auto written = ngtcp2_conn_writev_stream(self.conn, nullptr, nullptr, buffer.data(), 1452, &taken,
                                                 pending.second ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0, stream_id, &data, 1, now);
        if (written <= 0) {
          break;
        }
        if (taken >= 0) {
          pending.first.erase(0, static_cast<std::size_t>(taken));
          if (pending.first.empty()) {
            pending.second = false;
          }
        }
        (void) ::send(udp, buffer.data(), static_cast<std::size_t>(written), 0);
      }
    }
    for (int packets = 0; packets < 16; ++packets) {
      auto written = ngtcp2_conn_write_pkt(self.conn, nullptr, nullptr, buffer.data(), 1452, now);
      if (written <= 0) {
        break;
      }
      (void) ::send(udp, buffer.data(), static_cast<std::size_t>(written), 0);
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool requested = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (self.handshake_done && !requested) {
      std::int64_t control = -1;
      if (ngtcp2_conn_open_uni_stream(self.conn, &control, nullptr) != 0 ||
          ngtcp2_conn_open_bidi_stream(self.conn, &self.request_stream, nullptr) != 0) {
        return fail("no streams");
      }
      std::string control_bytes;
      h3::write_varint(control_bytes, h3::stream_control);
      // HTTP datagrams and WebTransport, as a browser announces them.
      control_bytes += h3::encode_settings({{0x33, 1}, {0x2b603742, 1}, {0xc671706a, 1}});
      outgoing[control] = {control_bytes, false};
      auto section = qpack.encode(self.request_stream, request);
      if (!section) {
        return fail("request does not encode");
      }
      outgoing[self.request_stream] = {h3::frame(h3::frame_headers, *section), false};
      requested = true;
    }
    if (auto section = reply_section(self.reply_bytes)) {
      auto fields = qpack.decode(self.request_stream, *section);
      if (!fields) {
        return fail("reply does not decode");
      }
      nlohmann::json reply = nlohmann::json::object();
      for (const auto &[name, value] : *fields) {
        reply[name] = value;
      }
      std::cout << reply.dump() << std::endl;
      return 0;
    }
    auto now = quic_server::now();
    flush(now);
    auto expiry = ngtcp2_conn_get_expiry(self.conn);
    auto wait_ms = expiry <= now ? 0 : std::min<std::uint64_t>((expiry - now) / NGTCP2_MILLISECONDS + 1, 50);
    pollfd entry {udp, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait_ms)) > 0) {
      auto got = ::recv(udp, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        ngtcp2_pkt_info info {};
        if (int read = ngtcp2_conn_read_pkt(self.conn, &path, &info, buffer.data(), static_cast<std::size_t>(got),
                                            quic_server::now());
            read != 0) {
          ngtcp2_connection_close_error closed;
          ngtcp2_conn_get_connection_close_error(self.conn, &closed);
          return fail(std::string("connection failed: ") + ngtcp2_strerror(read) + ", peer's code " +
                      std::to_string(closed.error_code) + " " +
                      std::string(reinterpret_cast<const char *>(closed.reason), closed.reasonlen));
        }
      }
    }
    now = quic_server::now();
    if (ngtcp2_conn_get_expiry(self.conn) <= now && ngtcp2_conn_handle_expiry(self.conn, now) != 0) {
      return fail("connection expired");
    }
  }
  return fail("no reply within 30 s");
}
