#pragma once
// The HTTP/3 side of one QUIC connection: the control streams and QPACK,
// request streams with their HEADERS and DATA frames, and the extension
// points a WebTransport layer plugs into (its SETTINGS, extended CONNECT,
// stream types and datagrams). Runs on the QUIC server's loop thread.

#include "http3/framing.h"
#include "http3/qpack.h"
#include "quic/quic_connection.h"

#include <httpkit/header_map.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillmere::h3 {

  class session;

  struct request_head {
    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;  // with its query
    std::string protocol;  // of an extended CONNECT
    httpkit::header_map headers;
  };

  // Extension points; every member may be left empty.
  struct hooks {
    // Sent in our SETTINGS after the gateway's own.
    settings_list extra_settings;
    // A peer unidirectional stream of a type HTTP/3 does not define; true takes it.
    std::function<bool(session &, std::uint64_t type, std::int64_t stream_id)> claim_uni_stream;
    // A peer bidirectional stream that starts with something other than a
    // frame HTTP/3 knows (such as 0x41); true takes it.
    std::function<bool(session &, std::uint64_t signal, std::int64_t stream_id)> claim_bidi_stream;
    // Bytes of a taken stream after its type or signal.
    std::function<void(session &, std::int64_t stream_id, std::string_view bytes, bool fin)> claimed_stream_data;
    std::function<void(session &, std::int64_t stream_id, std::uint64_t code)> claimed_stream_reset;
    // Any stream, ours or the peer's, is over in both directions (its
    // reset, if any, was reported first).
    std::function<void(session &, std::int64_t stream_id)> stream_closed;
    // Bytes of any stream we write were acknowledged; outstanding are still in flight.
    std::function<void(session &, std::int64_t stream_id, std::size_t outstanding)> stream_acked;
    // Largest frame of a type HTTP/3 does not use that a request stream answered
    // with respond_open may carry; 0 leaves them unbounded.
    std::uint64_t upgraded_frame_limit = 0;
    std::function<void(session &, std::string_view datagram)> datagram;
    std::function<void(session &)> closed;
  };

  class session: public quic_connection::application {
  public:
    // Called once the request's HEADERS are in; the body follows through body sinks.
    using request_handler = std::function<void(session &, std::int64_t stream_id, request_head head)>;
    // Body bytes in order, then fin; over_limit once more than the limit came.
    using body_sink = std::function<void(std::string_view bytes, bool fin, bool over_limit)>;

    session(quic_connection &connection, std::shared_ptr<quic_connection_handle> handle, std::shared_ptr<const hooks> extensions,
            request_handler handler);
    ~session() override;

    // Starts delivering the request's body, at most limit bytes of it.
    void read_body(std::int64_t stream_id, std::size_t limit, body_sink sink);
    // HEADERS (and DATA when the body is not empty), then the stream ends.
    void respond(std::int64_t stream_id, int status, const field_list &headers, const std::string &body);
    // HEADERS only; the stream stays open for what an upgrade puts on it.
    bool respond_open(std::int64_t stream_id, int status, const field_list &headers);
    // Ends the connection with an HTTP/3 error code.
    void fail(std::uint64_t code);
    // Runs when the request's stream is reset or the connection ends first.
    void on_request_gone(std::int64_t stream_id, std::function<void()> action);

    quic_connection &connection() { return connection_; }
    const std::shared_ptr<quic_connection_handle> &handle() const { return handle_; }
    const settings_list &peer_settings() const { return peer_settings_; }

    void on_handshake_completed() override;
    void on_stream_data(std::int64_t stream_id, const std::uint8_t *data, std::size_t size, bool fin) override;
    void on_stream_reset(std::int64_t stream_id, std::uint64_t code) override;
    void on_stream_closed(std::int64_t stream_id, std::uint64_t code) override;
    void on_datagram(const std::uint8_t *data, std::size_t size) override;
    void on_stream_acked(std::int64_t stream_id, std::size_t outstanding) override;
    void on_closed() override;

  private:
    enum class uni_kind { unknown, control, qpack_encoder, qpack_decoder, claimed, ignored };
    enum class request_phase { headers, body, trailers, done, claimed, rejected };

    struct uni_stream {
      uni_kind kind = uni_kind::unknown;
      std::string pending;
      bool settings_seen = false;
    };

    // Received bytes are credited to the peer as they are parsed, except DATA
    // payloads, which are credited once a reader takes them.
    struct request_stream {
      request_phase phase = request_phase::headers;
      std::string pending;  // unparsed bytes: at most a frame header or one HEADERS frame
      std::uint64_t data_left = 0;  // payload bytes of the DATA frame being read
      std::uint64_t skip_left = 0;  // payload bytes of an ignored frame
      bool fin = false;
      bool signal_checked = false;
      std::string backlog;  // body bytes before anyone reads the body
      body_sink sink;
      std::size_t limit = 0;
      std::size_t delivered = 0;
      bool over_limit = false;
      bool responded = false;
      std::function<void()> gone;
    };

    void on_uni_data(std::int64_t stream_id, std::string_view bytes, bool fin);
    void on_typed_uni_data(std::int64_t stream_id, uni_stream &stream, std::string_view bytes, bool fin);
    void on_control_frames(uni_stream &stream);
    void on_request_data(std::int64_t stream_id, std::string_view bytes, bool fin);
    void parse_request_frames(std::int64_t stream_id, request_stream &stream);
    void dispatch_headers(std::int64_t stream_id, request_stream &stream, std::string_view section);
    void deliver_body(std::int64_t stream_id, request_stream &stream, std::string_view bytes);
    void deliver_fin(request_stream &stream);
    void end_of_request(std::int64_t stream_id, request_stream &stream);
    void reject_request(std::int64_t stream_id, std::uint64_t code);

    quic_connection &connection_;
    std::shared_ptr<quic_connection_handle> handle_;
    std::shared_ptr<const hooks> hooks_;
    request_handler handler_;
    qpack_codec qpack_;
    settings_list peer_settings_;
    std::map<std::int64_t, uni_stream> uni_streams_;
    std::map<std::int64_t, request_stream> requests_;
    std::int64_t peer_control_ = -1;
    bool failed_ = false;
  };

}  // namespace quillmere::h3
