/*
 * Runs the server side of HTTP/3 on one QUIC connection. Incoming bytes are sorted by stream id
 * into unidirectional streams and request streams; a hook may claim either kind and then receives
 * its data directly. Parsed request heads go to handler_, and answers return through respond or
 * respond_open. Per-stream state stays in requests_ and uni_streams_ until on_stream_closed.
 * Received bytes are credited to flow control with consume, except body bytes, which wait
 * uncredited until read_body provides a sink. fail ends the connection, while reject_request ends
 * one stream.
 */
#include "http3/session.h"

#include <cctype>

namespace quillmere::h3 {

  namespace {
    constexpr std::size_t largest_control_frame = 16384;
    constexpr std::size_t largest_field_section = 65536;
    constexpr std::uint64_t qpack_encoder_stream_error = 0x201;
    constexpr std::uint64_t qpack_decoder_stream_error = 0x202;

    // The low bit of a QUIC stream id marks a server-opened stream and the next bit a
    // unidirectional one. Ids 0, 4 and 8 pass; 1 and 2 do not.
    bool client_bidi(std::int64_t id) {
      return (id & 0x3) == 0;
    }

    // HTTP/3 reserves these types, so callers treat them as a connection error instead of skipping
    // them like unknown frames.
    bool is_http2_only_frame(std::uint64_t type) {
      return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
    }

    std::string lowercase(std::string_view text) {
      std::string lowered(text);
      for (auto &c : lowered) {
        // The cast to unsigned char is required because std::tolower is undefined for negative
        // char values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return lowered;
    }
  }  // namespace

  session::session(quic_connection &connection, std::shared_ptr<quic_connection_handle> handle, std::shared_ptr<const hooks> extensions,
                   request_handler handler):
      connection_(connection), handle_(std::move(handle)), hooks_(std::move(extensions)), handler_(std::move(handler)) {
    // Empty hooks stand in for a null pointer, so the rest of the class may dereference hooks_
    // freely and only has to test the individual functions.
    if (!hooks_) {
      hooks_ = std::make_shared<hooks>();
    }
  }

  session::~session() = default;

  void session::on_handshake_completed() {
    auto control = connection_.open_uni_stream();
    if (control < 0) {
      fail(internal_error);
      return;
    }
    settings_list settings {
      {setting_qpack_max_table_capacity, 0},
      {setting_qpack_blocked_streams, 0},
      {setting_max_field_section_size, largest_field_section},
    };
    // Extension settings must go into this same frame, because HTTP/3 allows just one SETTINGS
    // frame on a control stream.
    settings.insert(settings.end(), hooks_->extra_settings.begin(), hooks_->extra_settings.end());
    std::string bytes;
    write_varint(bytes, stream_control);
    bytes += encode_settings(settings);
    // The stream is left open without fin, since ending a control stream is a connection error in
    // HTTP/3.
    connection_.send_stream(control, std::move(bytes), false);
  }

  // Only the first code reaches the peer. failed_ also stops the frame loops and makes
  // on_stream_data drop whatever arrives later.
  void session::fail(std::uint64_t code) {
    if (!failed_) {
      failed_ = true;
      connection_.close(code, "");
    }
  }

  void session::on_stream_data(std::int64_t stream_id, const std::uint8_t *data, std::size_t size, bool fin) {
    if (failed_) {
      return;
    }
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (stream_id & 0x2) {
      on_uni_data(stream_id, bytes, fin);
    }
    else if (client_bidi(stream_id)) {
      on_request_data(stream_id, bytes, fin);
    }
    else if (hooks_->claimed_stream_data) {
      hooks_->claimed_stream_data(*this, stream_id, bytes, fin);
    }
    else {
      // Nobody reads this server-opened stream, but its bytes are still credited so they do not
      // use up the connection's receive window.
      connection_.consume(stream_id, size);
    }
  }

  void session::on_uni_data(std::int64_t stream_id, std::string_view bytes, bool fin) {
    auto &stream = uni_streams_[stream_id];
    if (stream.kind == uni_kind::claimed) {
      hooks_->claimed_stream_data(*this, stream_id, bytes, fin);
      return;
    }
    // HTTP/3's own unidirectional streams never wait for the application.
    connection_.consume(stream_id, bytes.size());
    if (stream.kind == uni_kind::ignored) {
      return;
    }
    if (stream.kind != uni_kind::unknown) {
      on_typed_uni_data(stream_id, stream, bytes, fin);
      return;
    }
    // The stream type is a varint that may arrive in parts. Type 0x54 is sent as 40 54: the first
    // byte alone yields nothing, and with both, type->second is 2 and rest starts at the third
    // byte.
    stream.pending.append(bytes);
    auto type = read_varint(stream.pending);
    if (!type) {
      if (fin) {
        stream.kind = uni_kind::ignored;
      }
      return;
    }
    std::string rest = stream.pending.substr(type->second);
    stream.pending.clear();
    switch (type->first) {
      case stream_control:
        // The peer may open one control stream only, so a second one ends the connection.
        if (peer_control_ >= 0) {
          fail(stream_creation_error);
          return;
        }
        peer_control_ = stream_id;
        stream.kind = uni_kind::control;
        break;
      case stream_qpack_encoder:
        stream.kind = uni_kind::qpack_encoder;
        break;
      case stream_qpack_decoder:
        stream.kind = uni_kind::qpack_decoder;
        break;
      case stream_push:
        // Only a server may push, so a push stream from the client is an error.
        fail(stream_creation_error);
        return;
      default:
        // claimed_stream_data is checked before claiming because later data for a claimed stream
        // is passed to it without another test.
        if (hooks_->claim_uni_stream && hooks_->claimed_stream_data && hooks_->claim_uni_stream(*this, type->first, stream_id)) {
          // From here the stream's owner credits what it reads; the rest was credited already.
          stream.kind = uni_kind::claimed;
          hooks_->claimed_stream_data(*this, stream_id, rest, fin);
          return;
        }
        stream.kind = uni_kind::ignored;
        // An unknown type is not a connection error: the peer is asked to stop sending, and
        // anything still on its way is credited and dropped.
        connection_.shutdown_stream_read(stream_id, stream_creation_error);
        return;
    }
    // Called even when rest is empty, so that a fin arriving together with the type still counts
    // as closing a critical stream.
    on_typed_uni_data(stream_id, stream, rest, fin);
  }

  void session::on_typed_uni_data(std::int64_t stream_id, uni_stream &stream, std::string_view bytes, bool fin) {
    (void) stream_id;
    switch (stream.kind) {
      case uni_kind::qpack_encoder:
        if (!qpack_.read_encoder_stream(bytes)) {
          fail(qpack_encoder_stream_error);
        }
        else if (fin) {
          fail(closed_critical_stream);
        }
        return;
      case uni_kind::qpack_decoder:
        if (!qpack_.read_decoder_stream(bytes)) {
          fail(qpack_decoder_stream_error);
        }
        else if (fin) {
          fail(closed_critical_stream);
        }
        return;
      case uni_kind::control:
        stream.pending.append(bytes);
        on_control_frames(stream);
        if (fin && !failed_) {
          fail(closed_critical_stream);
        }
        return;
      default:
        return;
    }
  }

  // Handles each complete frame in pending and leaves a partial one for the next call. SETTINGS
  // must come first and exactly once; any other order fails the connection.
  void session::on_control_frames(uni_stream &stream) {
    while (!failed_) {
      auto header = read_frame_header(stream.pending);
      if (!header) {
        return;
      }
      // Checked before waiting for the payload, so pending never has to grow to hold a frame above
      // the limit.
      if (header->length > largest_control_frame) {
        fail(excessive_load);
        return;
      }
      if (stream.pending.size() < header->header_size + header->length) {
        return;
      }
      // payload is a view into pending, so the erase at the end of the loop must stay after its
      // last use.
      auto payload = std::string_view(stream.pending).substr(header->header_size, header->length);
      if (!stream.settings_seen && header->type != frame_settings) {
        fail(missing_settings);
        return;
      }
      switch (header->type) {
        case frame_settings: {
          if (stream.settings_seen) {
            fail(frame_unexpected);
            return;
          }
          stream.settings_seen = true;
          auto settings = decode_settings(payload);
          if (!settings) {
            fail(settings_error);
            return;
          }
          for (const auto &[id, value] : *settings) {
            // These ids belong to HTTP/2 settings and are forbidden in HTTP/3. The loop runs
            // before peer_settings_ is assigned, so a refused list is never stored.
            if (id >= 0x02 && id <= 0x05) {
              fail(settings_error);
              return;
            }
          }
          peer_settings_ = std::move(*settings);
          break;
        }
        case frame_data:
        case frame_headers:
        case frame_push_promise:
          fail(frame_unexpected);
          return;
        default:
          if (is_http2_only_frame(header->type)) {
            fail(frame_unexpected);
            return;
          }
          break;  // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH and unknown frames change nothing here
      }
      stream.pending.erase(0, header->header_size + header->length);
    }
  }

  void session::on_request_data(std::int64_t stream_id, std::string_view bytes, bool fin) {
    auto &stream = requests_[stream_id];
    // No credit is given here: once a stream is claimed, the hook accounts for the bytes it reads.
    if (stream.phase == request_phase::claimed) {
      hooks_->claimed_stream_data(*this, stream_id, bytes, fin);
      return;
    }
    if (stream.phase == request_phase::rejected || stream.phase == request_phase::done) {
      // Late data on a finished or refused request is dropped, but still credited so that other
      // streams keep their share of the connection window.
      connection_.consume(stream_id, bytes.size());
      return;
    }
    stream.pending.append(bytes);
    stream.fin = stream.fin || fin;
    if (!stream.signal_checked && hooks_->claim_bidi_stream && hooks_->claimed_stream_data) {
      // The first varint decides whether this is a request or a stream for the hook. It stays in
      // pending when unclaimed, because read_frame_header needs it again as the frame type.
      auto signal = read_varint(stream.pending);
      if (!signal) {
        return;
      }
      stream.signal_checked = true;
      if (signal->first != frame_headers && hooks_->claim_bidi_stream(*this, signal->first, stream_id)) {
        stream.phase = request_phase::claimed;
        // Only the signal's own bytes are credited. Unlike on a unidirectional stream, the rest
        // passed below has not been credited yet and is left to the hook.
        connection_.consume(stream_id, signal->second);
        auto rest = stream.pending.substr(signal->second);
        stream.pending.clear();
        hooks_->claimed_stream_data(*this, stream_id, rest, stream.fin);
        return;
      }
    }
    stream.signal_checked = true;
    parse_request_frames(stream_id, stream);
  }

  // Works through pending as a state machine: first the remainder of a DATA frame, then the
  // remainder of a skipped frame, then the next frame header. DATA is passed on as it arrives: a
  // 10-byte frame received as 4 and 6 bytes takes data_left from 10 to 6 to 0. HEADERS must be
  // complete before decoding.
  void session::parse_request_frames(std::int64_t stream_id, request_stream &stream) {
    while (!failed_ && stream.phase != request_phase::rejected && !stream.pending.empty()) {
      if (stream.data_left > 0) {
        // The minimum is taken in 64 bits before narrowing, since a frame length can exceed what
        // size_t holds on a 32-bit platform.
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(stream.data_left, stream.pending.size()));
        std::string piece = stream.pending.substr(0, take);
        stream.pending.erase(0, take);
        stream.data_left -= take;
        // No consume here, unlike in the other branches: deliver_body credits the bytes once a
        // sink takes them.
        deliver_body(stream_id, stream, piece);
        continue;
      }
      if (stream.skip_left > 0) {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(stream.skip_left, stream.pending.size()));
        stream.pending.erase(0, take);
        stream.skip_left -= take;
        connection_.consume(stream_id, take);
        continue;
      }
      auto header = read_frame_header(stream.pending);
      if (!header) {
        break;
      }
      if (header->type == frame_headers) {
        // Tested on the announced length, so an oversized section is refused before its bytes are
        // gathered.
        if (header->length > largest_field_section) {
          reject_request(stream_id, excessive_load);
          return;
        }
        auto size = header->header_size + header->length;
        if (stream.pending.size() < size) {
          break;
        }
        std::string section = stream.pending.substr(header->header_size, header->length);
        stream.pending.erase(0, size);
        connection_.consume(stream_id, size);
        if (stream.phase == request_phase::headers) {
          // The phase advances before the handler runs, so calls it makes back into the session
          // already see a request in its body phase.
          stream.phase = request_phase::body;
          dispatch_headers(stream_id, stream, section);
          // The handler may have led to this entry being erased, which would leave stream
          // dangling, so it is looked up again before further use.
          if (requests_.find(stream_id) == requests_.end()) {
            return;
          }
        }
        else if (stream.phase == request_phase::body) {
          // Trailers: decoded to keep the codec honest, then dropped.
          if (!qpack_.decode(stream_id, section)) {
            fail(0x200);
            return;
          }
          stream.phase = request_phase::trailers;
        }
        else {
          fail(frame_unexpected);
          return;
        }
        continue;
      }
      stream.pending.erase(0, header->header_size);
      connection_.consume(stream_id, header->header_size);
      if (header->type == frame_data) {
        // DATA is valid only between the headers and the trailers.
        if (stream.phase != request_phase::body) {
          fail(frame_unexpected);
          return;
        }
        stream.data_left = header->length;
      }
      else if (header->type == frame_settings || header->type == frame_goaway || header->type == frame_max_push_id ||
               header->type == frame_cancel_push || header->type == frame_push_promise || is_http2_only_frame(header->type)) {
        fail(frame_unexpected);
        return;
      }
      else {
        // Applies to streams answered through respond_open that carry on receiving frames. A limit
        // of zero turns the check off.
        if (stream.responded && hooks_->upgraded_frame_limit > 0 && header->length > hooks_->upgraded_frame_limit) {
          reject_request(stream_id, excessive_load);
          return;
        }
        stream.skip_left = header->length;
      }
    }
    // Runs after the loop has used all it can, so anything still in pending is a truncated frame.
    if (stream.fin && !failed_ && stream.phase != request_phase::rejected) {
      end_of_request(stream_id, stream);
    }
  }

  // The order of the tests picks the error code: no complete headers means request_incomplete,
  // while a cut-off frame means message_error. A DATA frame of 10 bytes that ends after 4 leaves
  // data_left at 6 and is rejected.
  void session::end_of_request(std::int64_t stream_id, request_stream &stream) {
    if (stream.phase == request_phase::headers) {
      reject_request(stream_id, request_incomplete);
    }
    else if (stream.data_left > 0 || stream.skip_left > 0 || !stream.pending.empty()) {
      reject_request(stream_id, message_error);
    }
    else if (stream.phase == request_phase::body || stream.phase == request_phase::trailers) {
      stream.phase = request_phase::done;
      deliver_fin(stream);
    }
  }

  void session::dispatch_headers(std::int64_t stream_id, request_stream &stream, std::string_view section) {
    auto fields = qpack_.decode(stream_id, section);
    if (!fields) {
      fail(0x200);  // QPACK_DECOMPRESSION_FAILED
      return;
    }
    request_head head;
    bool regular_seen = false;
    for (auto &[name, value] : *fields) {
      // HTTP/3 field names must be lowercase, so an uppercase letter makes the request malformed.
      if (name.empty() || lowercase(name) != name) {
        reject_request(stream_id, message_error);
        return;
      }
      if (name[0] == ':') {
        // Pseudo-headers have to precede all regular fields.
        if (regular_seen) {
          reject_request(stream_id, message_error);
          return;
        }
        if (name == ":method") {
          head.method = value;
        }
        else if (name == ":scheme") {
          head.scheme = value;
        }
        else if (name == ":authority") {
          head.authority = value;
        }
        else if (name == ":path") {
          head.path = value;
        }
        else if (name == ":protocol") {
          head.protocol = value;
        }
        else {
          reject_request(stream_id, message_error);
          return;
        }
        continue;
      }
      regular_seen = true;
      head.headers.emplace(name, value);
    }
    bool connect = head.method == "CONNECT";
    // A plain CONNECT may omit :scheme and :path. With :protocol, the extended form that
    // WebTransport uses, it needs both and :authority as well.
    if (head.method.empty() || (!connect && (head.scheme.empty() || head.path.empty())) ||
        (connect && !head.protocol.empty() && (head.scheme.empty() || head.path.empty() || head.authority.empty()))) {
      reject_request(stream_id, message_error);
      return;
    }
    if (!head.authority.empty() && head.headers.find("Host") == head.headers.end()) {
      head.headers.emplace("host", head.authority);
    }
    (void) stream;
    connection_.note_request(stream_id);
    handler_(*this, stream_id, std::move(head));
  }

  // Without a sink the bytes wait in backlog uncredited, so flow control slows the sender. With a
  // limit of 10, pieces of 6 and 6 bytes give one normal call and then, at 12, one over_limit call
  // without bytes. Exactly 10 passes, and everything after the overrun is credited and dropped.
  void session::deliver_body(std::int64_t stream_id, request_stream &stream, std::string_view bytes) {
    if (bytes.empty()) {
      return;
    }
    if (!stream.sink) {
      stream.backlog.append(bytes);
      return;
    }
    if (stream.over_limit) {
      connection_.consume(stream_id, bytes.size());
      return;
    }
    connection_.consume(stream_id, bytes.size());
    stream.delivered += bytes.size();
    if (stream.delivered > stream.limit) {
      stream.over_limit = true;
      stream.sink({}, false, true);
      return;
    }
    stream.sink(bytes, false, false);
  }

  void session::deliver_fin(request_stream &stream) {
    // After an over_limit call the sink has already had its last word, so no fin follows.
    if (stream.sink && !stream.over_limit) {
      stream.sink({}, true, false);
    }
  }

  void session::read_body(std::int64_t stream_id, std::size_t limit, body_sink sink) {
    auto found = requests_.find(stream_id);
    if (found == requests_.end()) {
      sink({}, false, false);
      return;
    }
    auto &stream = found->second;
    stream.sink = std::move(sink);
    stream.limit = limit;
    std::string backlog = std::move(stream.backlog);
    stream.backlog.clear();
    // The backlog goes out as one piece and is credited now. If it alone exceeds the limit, the
    // sink receives none of it.
    deliver_body(stream_id, stream, backlog);
    // The stream ended before a sink existed, so the fin that deliver_fin could not pass on then
    // is delivered now.
    if (stream.phase == request_phase::done) {
      deliver_fin(stream);
    }
  }

  void session::reject_request(std::int64_t stream_id, std::uint64_t code) {
    auto found = requests_.find(stream_id);
    if (found != requests_.end()) {
      auto &stream = found->second;
      // pending and backlog hold exactly the bytes not yet credited, so each byte is counted once.
      connection_.consume(stream_id, stream.pending.size() + stream.backlog.size());
      stream.pending.clear();
      stream.backlog.clear();
      stream.phase = request_phase::rejected;
      if (stream.gone) {
        // The action is moved out and cleared before it runs, so a later reset or close cannot run
        // it again. The entry itself stays until on_stream_closed.
        auto gone = std::move(stream.gone);
        stream.gone = nullptr;
        gone();
      }
    }
    connection_.shutdown_stream_read(stream_id, code);
    connection_.shutdown_stream_write(stream_id, code);
  }

  namespace {
    // HTTP/3 forbids the connection-specific names. content-length is dropped because reply_fields
    // adds its own, computed from the actual body.
    bool allowed_reply_header(const std::string &name) {
      return name != "connection" && name != "keep-alive" && name != "transfer-encoding" && name != "upgrade" &&
             name != "proxy-connection" && name != "content-length";
    }

    field_list reply_fields(int status, const field_list &headers, std::optional<std::size_t> length) {
      field_list fields {{":status", std::to_string(status)}};
      for (const auto &[name, value] : headers) {
        auto lowered = lowercase(name);
        // A value containing CR or LF drops that one field; the rest of the reply is still sent.
        if (allowed_reply_header(lowered) && value.find_first_of("\r\n") == std::string::npos) {
          fields.emplace_back(std::move(lowered), value);
        }
      }
      if (length) {
        fields.emplace_back("content-length", std::to_string(*length));
      }
      return fields;
    }
  }  // namespace

  // Does nothing when the stream is gone, was already answered or the connection has failed, so a
  // late reply needs no check by the caller.
  void session::respond(std::int64_t stream_id, int status, const field_list &headers, const std::string &body) {
    auto found = requests_.find(stream_id);
    if (found == requests_.end() || found->second.responded || failed_) {
      return;
    }
    auto &stream = found->second;
    stream.responded = true;
    auto section = qpack_.encode(stream_id, reply_fields(status, headers, body.size()));
    if (!section) {
      reject_request(stream_id, internal_error);
      return;
    }
    std::string bytes = frame(frame_headers, *section);
    if (!body.empty()) {
      bytes += frame(frame_data, body);
    }
    connection_.send_stream(stream_id, std::move(bytes), true);
    // In phase done the request was read to its end, so there is nothing left to stop.
    if (stream.phase != request_phase::done) {
      // The reply is complete: whatever else the browser sends is not needed.
      connection_.consume(stream_id, stream.pending.size() + stream.backlog.size());
      stream.pending.clear();
      stream.backlog.clear();
      stream.phase = request_phase::rejected;
      connection_.shutdown_stream_read(stream_id, no_error);
    }
  }

  // Sends only the headers and leaves the stream open, without content-length because the total is
  // not known. After an encoding failure the request still counts as responded, so a later respond
  // is ignored.
  bool session::respond_open(std::int64_t stream_id, int status, const field_list &headers) {
    auto found = requests_.find(stream_id);
    if (found == requests_.end() || found->second.responded || failed_) {
      return false;
    }
    found->second.responded = true;
    auto section = qpack_.encode(stream_id, reply_fields(status, headers, std::nullopt));
    if (!section) {
      return false;
    }
    connection_.send_stream(stream_id, frame(frame_headers, *section), false);
    return true;
  }

  // Runs the action at once if the request is already gone or rejected, so the caller cannot miss
  // the event. One action is kept per stream, and a second call replaces the first.
  void session::on_request_gone(std::int64_t stream_id, std::function<void()> action) {
    auto found = requests_.find(stream_id);
    if (found == requests_.end() || found->second.phase == request_phase::rejected) {
      action();
      return;
    }
    found->second.gone = std::move(action);
  }

  void session::on_stream_reset(std::int64_t stream_id, std::uint64_t code) {
    if (stream_id & 0x2) {
      auto found = uni_streams_.find(stream_id);
      if (found != uni_streams_.end()) {
        if (found->second.kind == uni_kind::control || found->second.kind == uni_kind::qpack_encoder ||
            found->second.kind == uni_kind::qpack_decoder) {
          fail(closed_critical_stream);
        }
        else if (found->second.kind == uni_kind::claimed && hooks_->claimed_stream_reset) {
          hooks_->claimed_stream_reset(*this, stream_id, code);
        }
      }
      return;
    }
    auto found = requests_.find(stream_id);
    // Server-opened bidirectional streams never get an entry in requests_, so their resets go to
    // the hook from here.
    if (found == requests_.end()) {
      if (hooks_->claimed_stream_reset) {
        hooks_->claimed_stream_reset(*this, stream_id, code);
      }
      return;
    }
    if (found->second.phase == request_phase::claimed) {
      if (hooks_->claimed_stream_reset) {
        hooks_->claimed_stream_reset(*this, stream_id, code);
      }
      return;
    }
    if (found->second.gone) {
      auto gone = std::move(found->second.gone);
      found->second.gone = nullptr;
      gone();
    }
  }

  void session::on_stream_closed(std::int64_t stream_id, std::uint64_t) {
    auto found = requests_.find(stream_id);
    if (found != requests_.end()) {
      // A request that was answered ends normally and is not reported as gone.
      if (found->second.phase != request_phase::claimed && found->second.gone && !found->second.responded) {
        found->second.gone();
      }
      requests_.erase(found);
    }
    // An id lives in at most one of the two maps, and erasing a missing key does nothing. The hook
    // runs last, when the session's own state for the stream has been removed.
    uni_streams_.erase(stream_id);
    if (hooks_->stream_closed) {
      hooks_->stream_closed(*this, stream_id);
    }
  }

  void session::on_datagram(const std::uint8_t *data, std::size_t size) {
    if (hooks_->datagram) {
      hooks_->datagram(*this, std::string_view(reinterpret_cast<const char *>(data), size));
    }
  }

  void session::on_stream_acked(std::int64_t stream_id, std::size_t outstanding) {
    if (hooks_->stream_acked) {
      hooks_->stream_acked(*this, stream_id, outstanding);
    }
  }

  void session::on_closed() {
    // Set directly instead of through fail because the connection is already closed. From here
    // respond and respond_open refuse to send.
    failed_ = true;
    // Every remaining action runs here, even for answered requests. An action must not erase
    // entries from requests_ while this loop walks over it.
    for (auto &[id, stream] : requests_) {
      if (stream.gone) {
        auto gone = std::move(stream.gone);
        stream.gone = nullptr;
        gone();
      }
    }
    if (hooks_->closed) {
      hooks_->closed(*this);
    }
  }

}  // namespace quillmere::h3
