/*
 * Runs the server's side of one QUIC connection on ngtcp2, with GnuTLS for the handshake. accept
 * has to succeed before packets are fed in. Packets and timers drive the library, whose callbacks
 * find this object through user_data and pass events to the application; flush then turns queued
 * datagrams and stream bytes into packets. Ending has two stages: closing_ keeps the connection
 * through its drain period, and finished_ marks it as done. Times are nanoseconds on the server's
 * clock.
 */
#include "quic/quic_connection.h"

#include "quic/quic_server.h"
#include "quic/stream_rotation.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

#include <array>
#include <tuple>

namespace quillmere {

  namespace {
    constexpr std::size_t connection_id_length = 18;
    // An upper bound for the buffer; flush lowers it to what the path is known to carry.
    constexpr std::size_t packet_buffer_size = 1500;
    // Bounds the packets of one flush, so a connection with much queued cannot hold the thread
    // indefinitely.
    constexpr int packets_per_flush = 256;

    void random_bytes(std::uint8_t *into, std::size_t size) {
      RAND_bytes(into, static_cast<int>(size));
    }

    void random_callback(std::uint8_t *into, std::size_t size, const ngtcp2_rand_ctx *) {
      random_bytes(into, size);
    }

    // The result points into the given addresses, so it is valid only as long as they are.
    ngtcp2_path path_of(quic_connection::path_addresses &addresses) {
      ngtcp2_path path {};
      path.local.addr = reinterpret_cast<ngtcp2_sockaddr *>(&addresses.local);
      path.local.addrlen = addresses.local_length;
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr *>(&addresses.remote);
      path.remote.addrlen = addresses.remote_length;
      return path;
    }
  }  // namespace

  quic_connection::quic_connection(quic_server &server, path_addresses path, std::shared_ptr<quic_credentials> credentials):
      server_(server), path_(path), credentials_(std::move(credentials)) {}

  // The application goes first, so on_closed still runs while the library connection exists.
  quic_connection::~quic_connection() {
    if (app_) {
      app_->on_closed();
      app_.reset();
    }
    if (conn_) {
      ngtcp2_conn_del(conn_);
    }
  }

  // The crypto helpers know only the TLS session; the reference stored in it leads them back here
  // to the ngtcp2 connection.
  ngtcp2_conn *quic_connection::conn_from_ref(ngtcp2_crypto_conn_ref *ref) {
    return static_cast<quic_connection *>(ref->user_data)->conn_;
  }

  // Sets up the library connection and its TLS session from a client's Initial. original_dcid is
  // given when the client came back after a Retry, and null otherwise. After a false return a
  // conn_ already made stays in place for the destructor to free.
  bool quic_connection::accept(const ngtcp2_pkt_hd &header, bool address_proven, const ngtcp2_cid *original_dcid) {
    ngtcp2_callbacks callbacks {};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = random_callback;
    callbacks.get_new_connection_id = on_new_connection_id;
    callbacks.remove_connection_id = on_remove_connection_id;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.recv_stream_data = on_recv_stream_data;
    callbacks.acked_stream_data_offset = on_acked;
    callbacks.stream_close = on_stream_close;
    callbacks.stream_reset = on_stream_reset;
    callbacks.stream_stop_sending = on_stop_sending;
    callbacks.recv_datagram = on_recv_datagram;
    callbacks.extend_max_stream_data = on_extend_max_stream_data;

    const auto &tuning = server_.settings();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as each later now, since the library compares them.
    settings.initial_ts = quic_server::now();
    if (address_proven) {
      // The library lifts the limit on what may be sent to the address
      // before the handshake completes.
      settings.token = header.token;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Local and remote are seen from this side: the first window covers streams the server opens,
    // the second those the client opens.
    params.initial_max_stream_data_bidi_local = tuning.stream_window;
    params.initial_max_stream_data_bidi_remote = tuning.stream_window;
    params.initial_max_stream_data_uni = tuning.stream_window;
    params.initial_max_data = tuning.connection_window;
    params.initial_max_streams_bidi = tuning.incoming_bidi_streams;
    params.initial_max_streams_uni = tuning.incoming_uni_streams;
    // The library counts in nanoseconds: 30000 ms become 30000000000.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(tuning.max_idle.count()) * NGTCP2_MILLISECONDS;
    // Announcing 0 tells the client that this end takes no datagrams.
    params.max_datagram_frame_size = tuning.datagrams ? 65535 : 0;
    // After a Retry the client addresses the id that the Retry gave it, so header.dcid is no
    // longer its first choice. The client compares both ids with what it saw and abandons the
    // handshake when they differ.
    params.original_dcid = original_dcid ? *original_dcid : header.dcid;
    if (original_dcid) {
      params.retry_scid = header.dcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;

    ngtcp2_cid own {};
    own.datalen = connection_id_length;
    random_bytes(own.data, own.datalen);
    // The token belongs to this particular id, so the id has to be filled in first.
    server_.reset_token(params.stateless_reset_token, own.data, own.datalen);

    auto path = path_of(path_);
    // The library keeps this as user_data for the callbacks, so the object must stay at its
    // address.
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &own, &path, header.version, &callbacks, &settings, &params, nullptr, this) != 0) {
      // A null conn_ tells the destructor that there is nothing to delete.
      conn_ = nullptr;
      return false;
    }

    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != GNUTLS_E_SUCCESS) {
      return false;
    }
    session_.reset(session);
    conn_ref_.get_conn = conn_from_ref;
    conn_ref_.user_data = this;
    // The length 2 leaves out the terminating zero, which is not part of the protocol name. With
    // the mandatory flag the handshake fails for a client that offers no h3.
    gnutls_datum_t h3 {reinterpret_cast<unsigned char *>(const_cast<char *>("h3")), 2};
    if (gnutls_priority_set_direct(session, quic_tls_priority, nullptr) != GNUTLS_E_SUCCESS ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_->native()) != GNUTLS_E_SUCCESS ||
        gnutls_alpn_set_protocols(session, &h3, 1, GNUTLS_ALPN_MANDATORY) != GNUTLS_E_SUCCESS) {
      return false;
    }
    // The session stores the address of conn_ref_, not a copy, so that member has to last as long
    // as the session.
    gnutls_session_set_ptr(session, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session);
    return true;
  }

  void quic_connection::set_application(std::unique_ptr<application> app) {
    app_ = std::move(app);
  }

  std::vector<std::string> quic_connection::connection_ids() const {
    std::vector<std::string> ids;
    if (!conn_) {
      return ids;
    }
    std::vector<ngtcp2_cid> own(ngtcp2_conn_get_num_scid(conn_));
    ngtcp2_conn_get_scid(conn_, own.data());
    for (const auto &id : own) {
      ids.emplace_back(reinterpret_cast<const char *>(id.data), id.datalen);
    }
    // The client keeps addressing its own first choice of id until it has learned the server's, so
    // packets under that id belong here too.
    const auto *initial = ngtcp2_conn_get_client_initial_dcid(conn_);
    ids.emplace_back(reinterpret_cast<const char *>(initial->data), initial->datalen);
    return ids;
  }

  void quic_connection::on_packet(const std::uint8_t *data, std::size_t size, std::uint64_t now) {
    if (finished_) {
      return;
    }
    // A peer that closed first gets no answer: start_drain leaves close_packet_ empty.
    if (closing_) {
      // The peer has not seen our close yet: say it again.
      if (!close_packet_.empty()) {
        send_packet(reinterpret_cast<const std::uint8_t *>(close_packet_.data()), close_packet_.size());
      }
      return;
    }
    auto path = path_of(path_);
    ngtcp2_pkt_info info {};
    // ngtcp2 does not allow packets to be written from inside its callbacks. While this flag is
    // set, end only notes the reason, and the close is written further down, once the read has
    // returned.
    in_callback_ = true;
    int result = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, now);
    in_callback_ = false;
    if (result != 0) {
      // The peer has closed. Its state is kept for a while so that late packets still find it, but
      // nothing more is sent.
      if (result == NGTCP2_ERR_DRAINING) {
        start_drain(now);
      }
      else if (result == NGTCP2_ERR_DROP_CONN) {
        finished_ = true;
      }
      else {
        fail(result, now);
      }
      return;
    }
    // Taken before flush, so no further stream data goes out ahead of the close.
    if (pending_close_) {
      auto why = std::move(*pending_close_);
      pending_close_.reset();
      end(std::move(why));
      return;
    }
    flush(now);
  }

  // The time at which on_expiry is next due. A finished connection gives 0 and a closing one the
  // end of its drain. A request_deadline_ of 0 means that none is set, so it must be kept out of
  // the minimum, which it would always win.
  std::uint64_t quic_connection::expiry() const {
    if (finished_) {
      return 0;
    }
    if (closing_) {
      return drain_until_;
    }
    auto library = ngtcp2_conn_get_expiry(conn_);
    return request_deadline_ != 0 ? std::min(library, request_deadline_) : library;
  }

  void quic_connection::on_expiry(std::uint64_t now) {
    if (finished_) {
      return;
    }
    if (closing_) {
      if (now >= drain_until_) {
        finished_ = true;
      }
      return;
    }
    // Tested ahead of the library's timers, so an idle connection is closed even when one of those
    // is due at the same moment.
    if (request_deadline_ != 0 && now >= request_deadline_) {
      // Nothing asked of it for a while: its place is worth more to others.
      end({false, NGTCP2_NO_ERROR, "no request"});
      return;
    }
    int result = ngtcp2_conn_handle_expiry(conn_, now);
    // A handshake that never completed is dropped without a word: the peer
    // may not even own the address, and its state goes at once.
    if (result == NGTCP2_ERR_IDLE_CLOSE || result == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      finished_ = true;
      return;
    }
    if (result != 0) {
      fail(result, now);
      return;
    }
    flush(now);
  }

  // Writes packets until nothing is left to send, the library holds back or the packet bound is
  // reached. Datagrams go ahead of stream data because they lose their worth with delay.
  void quic_connection::flush(std::uint64_t now) {
    if (closing_ || finished_ || !conn_) {
      return;
    }
    std::array<std::uint8_t, packet_buffer_size> packet {};
    auto limit = std::min(packet.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    // blocked lasts for one flush at most: each new one gives all streams another try.
    for (auto &[id, stream] : outgoing_) {
      stream.blocked = false;
    }
    for (int packets = 0; packets < packets_per_flush;) {
      ngtcp2_path_storage storage;
      ngtcp2_path_storage_zero(&storage);
      ngtcp2_pkt_info info {};

      if (!datagrams_.empty() && ngtcp2_conn_get_handshake_completed(conn_)) {
        auto &next = datagrams_.front();
        int accepted = 0;
        ngtcp2_vec piece {reinterpret_cast<std::uint8_t *>(next.data()), next.size()};
        // The MORE flag lets the library hold a packet open for further frames. It then answers
        // WRITE_MORE, and the loop has to come round again to fill or finish that packet.
        auto written = ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, packet.data(), limit, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &piece, 1, now);
        // The two errors mean that this datagram cannot be sent at all. Left at the front of the
        // queue, it would meet the same error on each round and the loop would not end.
        if (accepted || written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
          datagrams_.pop_front();
        }
        if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
          continue;
        }
        if (written < 0) {
          fail(static_cast<int>(written), now);
          return;
        }
        // The library may send nothing now. A datagram it has not accepted stays queued for a
        // later flush.
        if (written == 0) {
          break;
        }
        send_packet(packet.data(), static_cast<std::size_t>(written));
        ++packets;
        continue;
      }

      outgoing_stream *chosen = nullptr;
      // With no stream to serve, the write below still runs with id -1: that is how
      // acknowledgements, handshake data and other control frames get out.
      std::int64_t chosen_id = -1;
      auto next = next_stream_to_send(outgoing_, last_served_, [](const outgoing_stream &stream) {
        return !stream.blocked && (stream.has_unsent() || (stream.fin && !stream.fin_sent));
      });
      if (next != outgoing_.end()) {
        chosen = &next->second;
        chosen_id = next->first;
        // Remembered across flushes, so the next search can start from the stream served last.
        last_served_ = chosen_id;
      }
      ngtcp2_vec piece {};
      std::size_t pieces = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (chosen) {
        std::tie(piece.base, piece.len) = chosen->unsent();
        // When only the end of the stream is left to send there are no bytes, and the library gets
        // no vector.
        pieces = piece.len > 0 ? 1 : 0;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (chosen->fin) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      // Starts at -1 because 0 is a real answer: a stream frame without data was written.
      ngtcp2_ssize accepted = -1;
      auto written = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), limit, &accepted, flags, chosen_id,
                                               pieces ? &piece : nullptr, pieces, now);
      // Comes before the error checks because WRITE_MORE is negative too, yet its bytes are
      // already in the packet. Skipping them here would send them twice.
      if (chosen && accepted >= 0) {
        chosen->sent += static_cast<std::uint64_t>(accepted);
        if (chosen->fin && chosen->sent == chosen->end) {
          chosen->fin_sent = true;
        }
      }
      if (written < 0) {
        // Only this stream's flow control window is used up; others may still have room.
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED && chosen) {
          chosen->blocked = true;
          continue;
        }
        if ((written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND || written == NGTCP2_ERR_STREAM_STATE) && chosen) {
          // The library no longer takes data for this stream. Keeping the entry would have it
          // chosen again without end.
          outgoing_.erase(chosen_id);
          continue;
        }
        // The packet still has room, so the next round adds another frame to it.
        if (written == NGTCP2_ERR_WRITE_MORE) {
          continue;
        }
        fail(static_cast<int>(written), now);
        return;
      }
      if (written == 0) {
        if (chosen && accepted < 0) {
          // Nothing fit (congestion or flow control): try again on the next expiry.
          chosen->blocked = true;
          // Each pass through here blocks one more stream, so the search for another candidate
          // comes to an end.
          bool others = false;
          for (auto &[id, stream] : outgoing_) {
            others = others || (!stream.blocked && (stream.has_unsent() || (stream.fin && !stream.fin_sent)));
          }
          if (others) {
            continue;
          }
        }
        break;
      }
      send_packet(packet.data(), static_cast<std::size_t>(written));
      ++packets;
    }
    // Pacing: tells the library that the burst is over, so it can work out when the next packet
    // may leave.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
  }

  // Finds the rest of the piece in which sent falls. base is the stream offset of the first piece
  // kept. With base 100, pieces of 50 and 80 bytes and sent at 170, the second piece starts at
  // 150, so 20 bytes are skipped and 60 returned. The library refers to these bytes for
  // retransmission, so they must stay in place until acknowledged.
  std::pair<std::uint8_t *, std::size_t> quic_connection::outgoing_stream::unsent() {
    auto at = base;
    for (auto &piece : pieces) {
      if (sent < at + piece.size()) {
        auto skip = static_cast<std::size_t>(sent - at);
        return {reinterpret_cast<std::uint8_t *>(piece.data()) + skip, piece.size() - skip};
      }
      at += piece.size();
    }
    return {nullptr, 0};
  }

  void quic_connection::outgoing_stream::acknowledge(std::uint64_t upto) {
    // Acknowledgements arrive in offset order; a piece goes once all of it is in.
    while (!pieces.empty() && base + pieces.front().size() <= upto) {
      base += pieces.front().size();
      pieces.pop_front();
    }
  }

  void quic_connection::send_packet(const std::uint8_t *data, std::size_t size) {
    server_.send_to(path_, data, size);
  }

  // Returns -1 when the library opens no stream, for instance because the peer's stream limit is
  // reached.
  std::int64_t quic_connection::open_uni_stream() {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) {
      return -1;
    }
    return id;
  }

  std::int64_t quic_connection::open_bidi_stream() {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
      return -1;
    }
    return id;
  }

  // Only queues; the bytes leave with a later flush. The first call for an id creates its entry,
  // and whatever follows a fin is ignored. Empty bytes with fin set end the stream without adding
  // data.
  void quic_connection::send_stream(std::int64_t stream_id, std::string bytes, bool fin) {
    if (closing_ || finished_) {
      return;
    }
    auto &stream = outgoing_[stream_id];
    if (stream.fin) {
      return;
    }
    stream.end += bytes.size();
    if (!bytes.empty()) {
      stream.pieces.push_back(std::move(bytes));
    }
    stream.fin = fin;
  }

  // Counts from the first piece kept, so a piece acknowledged in part still counts in full. An
  // unknown stream gives 0.
  std::size_t quic_connection::unacknowledged(std::int64_t stream_id) const {
    auto found = outgoing_.find(stream_id);
    return found == outgoing_.end() ? 0 : static_cast<std::size_t>(found->second.end - found->second.base);
  }

  void quic_connection::shutdown_stream_read(std::int64_t stream_id, std::uint64_t code) {
    if (conn_ && !closing_) {
      ngtcp2_conn_shutdown_stream_read(conn_, stream_id, code);
    }
  }

  void quic_connection::shutdown_stream_write(std::int64_t stream_id, std::uint64_t code) {
    if (conn_ && !closing_) {
      // Queued bytes are dropped first, so flush does not offer them to a stream that is shut.
      outgoing_.erase(stream_id);
      ngtcp2_conn_shutdown_stream_write(conn_, stream_id, code);
    }
  }

  // Gives the peer back the credit for bytes that have been dealt with, on the stream and on the
  // connection. Receiving data does not do this by itself, so an application that omits the call
  // stalls the peer once a window is used up.
  void quic_connection::consume(std::int64_t stream_id, std::size_t size) {
    if (conn_ && !closing_ && size > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, size);
      ngtcp2_conn_extend_max_offset(conn_, size);
    }
  }

  // True means queued, not delivered: the datagram can still be pushed out by newer ones or lost
  // on the way.
  bool quic_connection::send_datagram(std::string bytes) {
    if (closing_ || finished_ || !server_.settings().datagrams) {
      return false;
    }
    const auto *remote = ngtcp2_conn_get_remote_transport_params(conn_);
    // The peer's limit covers the whole frame, so 16 bytes are set aside for what surrounds the
    // data. A limit of 1200 lets 1184 bytes through.
    if (!remote || remote->max_datagram_frame_size == 0 || bytes.size() + 16 > remote->max_datagram_frame_size) {
      return false;
    }
    // Datagrams are worth nothing late: when the path cannot keep up, the oldest go.
    constexpr std::size_t queued_datagram_limit = 256;
    if (datagrams_.size() >= queued_datagram_limit) {
      datagrams_.pop_front();
    }
    datagrams_.push_back(std::move(bytes));
    return true;
  }

  void quic_connection::close(std::uint64_t code, const std::string &reason) {
    end({true, code, reason});
  }

  void quic_connection::end(close_reason why) {
    if (closing_ || finished_ || !conn_) {
      return;
    }
    if (in_callback_) {
      // on_packet picks this up after the library returns. A second reason given in the same read
      // replaces the first.
      pending_close_ = std::move(why);
      return;
    }
    ngtcp2_connection_close_error failure;
    ngtcp2_connection_close_error_default(&failure);
    const auto *text = reinterpret_cast<const std::uint8_t *>(why.text.data());
    if (why.application) {
      ngtcp2_connection_close_error_set_application_error(&failure, why.code, text, why.text.size());
    }
    else {
      ngtcp2_connection_close_error_set_transport_error(&failure, why.code, text, why.text.size());
    }
    write_close(failure, quic_server::now());
  }

  void quic_connection::fail(int liberr, std::uint64_t now) {
    if (closing_ || finished_) {
      return;
    }
    ngtcp2_connection_close_error failure;
    ngtcp2_connection_close_error_default(&failure);
    // A TLS failure is reported by its alert, which tells the peer more than the library's general
    // crypto error.
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&failure, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    }
    else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&failure, liberr, nullptr, 0);
    }
    write_close(failure, now);
  }

  void quic_connection::write_close(const ngtcp2_connection_close_error &failure, std::uint64_t now) {
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info {};
    std::array<std::uint8_t, packet_buffer_size> packet {};
    auto written = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(), packet.size(), &failure, now);
    if (written > 0) {
      // Kept so that on_packet can repeat it for a peer that missed it.
      close_packet_.assign(reinterpret_cast<const char *>(packet.data()), static_cast<std::size_t>(written));
      send_packet(packet.data(), static_cast<std::size_t>(written));
    }
    // Set even when no packet could be written, so the connection still runs out on its timer.
    closing_ = true;
    // Three probe timeouts leave time for late packets to arrive: a timeout of 100 ms gives 300
    // ms.
    drain_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  }

  void quic_connection::start_drain(std::uint64_t now) {
    closing_ = true;
    close_packet_.clear();
    drain_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  }

  // Counts only bidirectional streams that the client opened. The first one open starts
  // keep-alive, so a quiet but running request does not idle out; noting the same stream again
  // changes nothing.
  void quic_connection::note_request(std::int64_t stream_id) {
    if (closing_ || finished_ || !ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(conn_, stream_id)) {
      return;
    }
    request_deadline_ = 0;
    if (open_requests_.insert(stream_id).second && open_requests_.size() == 1) {
      ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(server_.settings().keep_alive.count()) * NGTCP2_MILLISECONDS);
    }
  }

  void quic_connection::note_stream_closed(std::int64_t stream_id) {
    // Streams that were never noted erase nothing, so their closing cannot restart the wait for a
    // request.
    if (open_requests_.erase(stream_id) > 0 && open_requests_.empty()) {
      ngtcp2_conn_set_keep_alive_timeout(conn_, 0);
      await_request();
    }
  }

  void quic_connection::await_request() {
    request_deadline_ = quic_server::now() + static_cast<std::uint64_t>(server_.settings().request_wait.count()) * NGTCP2_MILLISECONDS;
  }

  int quic_connection::on_recv_stream_data(ngtcp2_conn *, std::uint32_t flags, std::int64_t stream_id, std::uint64_t, const std::uint8_t *data,
                                           std::size_t size, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    if (self->app_) {
      self->app_->on_stream_data(stream_id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    // Zero tells the library that the event was handled; any other value would make the read fail.
    return 0;
  }

  int quic_connection::on_acked(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t offset, std::uint64_t size, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    auto found = self->outgoing_.find(stream_id);
    if (found == self->outgoing_.end()) {
      return 0;
    }
    auto &stream = found->second;
    // Has to come before the report below, whose count depends on the new base.
    stream.acknowledge(offset + size);
    if (self->app_) {
      self->app_->on_stream_acked(stream_id, static_cast<std::size_t>(stream.end - stream.base));
    }
    return 0;
  }

  int quic_connection::on_stream_close(ngtcp2_conn *conn, std::uint32_t, std::int64_t stream_id, std::uint64_t code, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    // The library is done with the stream here, so its unacknowledged pieces need not be kept for
    // retransmission.
    self->outgoing_.erase(stream_id);
    self->note_stream_closed(stream_id);
    // The stream limits bound how many of the browser's streams are open at
    // once, not how many a connection may ever use: each one that ends gives
    // its place back, or a page stalls after its first sixteen requests.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      }
      else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    if (self->app_) {
      self->app_->on_stream_closed(stream_id, code);
    }
    return 0;
  }

  int quic_connection::on_stream_reset(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    if (self->app_) {
      self->app_->on_stream_reset(stream_id, code);
    }
    return 0;
  }

  int quic_connection::on_stop_sending(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t code, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    if (self->app_) {
      self->app_->on_stream_stop_sending(stream_id, code);
    }
    return 0;
  }

  int quic_connection::on_handshake_completed(ngtcp2_conn *conn, void *user_data) {
    auto *self = static_cast<quic_connection *>(user_data);
    // The handshake's place goes back before an established one is taken, so one connection does
    // not hold both.
    self->handshake_slot_.release();
    self->established_slot_ = self->server_.take_established(self->path_);
    if (!self->established_slot_) {
      // Handshakes from one address completed side by side past its share.
      self->end({false, NGTCP2_CONNECTION_REFUSED, ""});
      return 0;
    }
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token {};
    // A token the client can present on its next connection to prove its address. Length 0 means
    // there is none to send.
    if (auto length = self->server_.returning_token(self->path_, token.data())) {
      ngtcp2_conn_submit_new_token(conn, token.data(), length);
    }
    // A request noted before this point has already switched the deadline off, and it must stay
    // off.
    if (self->open_requests_.empty()) {
      self->await_request();
    }
    if (self->app_) {
      self->app_->on_handshake_completed();
    }
    return 0;
  }

  int quic_connection::on_recv_datagram(ngtcp2_conn *, std::uint32_t, const std::uint8_t *data, std::size_t size, void *user_data) {
    auto *self = static_cast<quic_connection *>(user_data);
    if (self->app_) {
      self->app_->on_datagram(data, size);
    }
    return 0;
  }

  int quic_connection::on_extend_max_stream_data(ngtcp2_conn *, std::int64_t stream_id, std::uint64_t, void *user_data, void *) {
    auto *self = static_cast<quic_connection *>(user_data);
    auto found = self->outgoing_.find(stream_id);
    if (found != self->outgoing_.end()) {
      // The stream may have been passed over for lack of credit; the next search can pick it
      // again.
      found->second.blocked = false;
    }
    return 0;
  }

  int quic_connection::on_new_connection_id(ngtcp2_conn *, ngtcp2_cid *cid, std::uint8_t *token, std::size_t length, void *user_data) {
    auto *self = static_cast<quic_connection *>(user_data);
    random_bytes(cid->data, length);
    cid->datalen = length;
    self->server_.reset_token(token, cid->data, cid->datalen);
    // Packets can arrive under the new id as soon as the peer learns it, so the server must know
    // it by then. shared_from_this requires that a shared_ptr already owns the connection.
    self->server_.register_id(std::string(reinterpret_cast<const char *>(cid->data), cid->datalen), self->shared_from_this());
    return 0;
  }

  int quic_connection::on_remove_connection_id(ngtcp2_conn *, const ngtcp2_cid *cid, void *user_data) {
    auto *self = static_cast<quic_connection *>(user_data);
    self->server_.unregister_id(std::string(reinterpret_cast<const char *>(cid->data), cid->datalen));
    return 0;
  }

  // Hands the action to the server, to run on a connection that still lives then; otherwise it is
  // silently dropped. The weak pointer keeps a waiting action from prolonging the connection's
  // life, whereas the server is held by reference and must outlive it.
  void quic_connection_handle::post(std::function<void(quic_connection &)> action) {
    server_.post([&server = server_, weak = connection_, action = std::move(action)] {
      if (auto alive = weak.lock(); alive && !alive->finished()) {
        action(*alive);
        // Flushes first because that can move the expiry time, and only then tells the server that
        // the connection changed.
        alive->flush(quic_server::now());
        server.touched(*alive);
      }
    });
  }

  void quic_connection_handle::close(std::uint64_t code, std::string reason) {
    post([code, reason = std::move(reason)](quic_connection &connection) { connection.close(code, reason); });
  }

}  // namespace quillmere
