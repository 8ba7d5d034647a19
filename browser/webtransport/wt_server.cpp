/*
 * Accepts WebTransport sessions on HTTP/3 connections and routes stream bytes, resets,
 * acknowledgements and datagrams to them. upgrade answers the CONNECT on the connection's loop and
 * enters the session in the registry; the hooks set up in the constructor then look it up there
 * for each event. A browser stream is claimed first, waits until its session id has arrived, and
 * is then bound to that session or refused. The registry holds sessions weakly, so the caller of
 * upgrade decides how long one lives. Bytes taken from a stream must be credited back through
 * consume, or the connection's flow-control window shrinks.
 */
#include "webtransport/wt_server.h"

#include "common/logger.h"
#include "http3/routes.h"
#include "main/routes.h"

#include <cstdlib>

namespace quillmere {

  // Touched on the QUIC loop thread only, except that sessions are added
  // from the loop too (the upgrade posts there), so one mutex suffices for
  // the rare cross-thread look.
  struct webtransport_server::registry {
    // A claimed stream whose session is not known yet. Its bytes stay uncredited until the stream
    // is bound, refused, reset or closed.
    struct unbound_stream {
      std::string prefix;  // the session id arriving after the signal
    };
    // A browser stream moves from unbound to stream_owner once its session accepts it. Streams
    // opened by the server enter stream_owner only when owned_stream first finds them.
    struct connection_state {
      std::map<std::int64_t, std::weak_ptr<wt_session>> sessions;
      std::map<std::int64_t, unbound_stream> unbound;
      std::map<std::int64_t, std::weak_ptr<wt_session>> stream_owner;
    };

    std::mutex mutex;
    // The handle's address serves purely as a key and is not dereferenced through this map.
    std::map<const quic_connection_handle *, connection_state> connections;
    // Tests count what the tables keep: each session's end logs their sizes.
    const bool log_stream_tables = std::getenv("QUILLMERE_BROWSER_LOG_STREAM_TABLES") != nullptr;

    // Creates the state on first use, and the caller must hold the mutex. Paths that run at the
    // end of a connection use find instead, so that they don't bring an erased entry back.
    connection_state &of(h3::session &s) { return connections[s.handle().get()]; }

    // The caller holds the mutex. A session that is gone or whose context has ended is removed on
    // lookup, so late streams and datagrams for it find nothing.
    std::shared_ptr<wt_session> session_of(connection_state &state, std::int64_t session_id) {
      auto found = state.sessions.find(session_id);
      if (found == state.sessions.end()) {
        return nullptr;
      }
      auto alive = found->second.lock();
      if (!alive || alive->ctx()->done()) {
        state.sessions.erase(found);
        return nullptr;
      }
      return alive;
    }

    // Nothing of a refused stream is kept, and what it brought is credited
    // back, so it cannot hold the connection's window.
    void refuse(h3::session &s, std::int64_t stream_id, std::size_t unread, std::uint64_t code) {
      s.connection().consume(stream_id, unread);
      s.connection().shutdown_stream_read(stream_id, code);
      s.connection().shutdown_stream_write(stream_id, code);
    }

    void stream_data(h3::session &s, std::int64_t stream_id, std::string_view bytes, bool fin) {
      std::unique_lock lock(mutex);
      auto &state = of(s);
      if (auto owner = state.stream_owner.find(stream_id); owner != state.stream_owner.end()) {
        auto session = owner->second.lock();
        auto stream = session ? session->stream(stream_id) : nullptr;
        lock.unlock();
        // In QUIC the lowest bit of a stream id is 0 for streams the client opened. on_data's
        // return value is what gets credited now, so a stream can hold back credit for bytes it
        // hasn't finished with.
        if (stream && (stream_id & 0x1) == 0) {
          s.connection().consume(stream_id, stream->on_data(bytes, fin));
        }
        else {
          // Our own streams are never read, and a finished session's are dropped.
          s.connection().consume(stream_id, bytes.size());
        }
        return;
      }
      auto pending = state.unbound.find(stream_id);
      if (pending == state.unbound.end()) {
        // A server stream after its session went, or one never claimed.
        s.connection().consume(stream_id, bytes.size());
        return;
      }
      pending->second.prefix.append(bytes);
      auto session_id = h3::read_varint(pending->second.prefix);
      if (!session_id) {
        // A variable-length integer takes at most 8 bytes, so a longer prefix, or a stream that
        // ends first, can no longer yield a session id.
        if (fin || pending->second.prefix.size() > 8) {
          auto unread = pending->second.prefix.size();
          state.unbound.erase(pending);
          refuse(s, stream_id, unread, wt::buffered_stream_rejected);
        }
        return;
      }
      // Moved out before the erase, which destroys the entry the iterator points to; the bytes
      // behind the session id are still needed below.
      auto prefix = std::move(pending->second.prefix);
      state.unbound.erase(pending);
      // An id that passes this bound fits the signed type used for stream ids.
      auto session = session_id->first < (1ull << 62) ? session_of(state, static_cast<std::int64_t>(session_id->first)) : nullptr;
      if (!session) {
        lock.unlock();
        refuse(s, stream_id, prefix.size(), wt::buffered_stream_rejected);
        return;
      }
      auto stream = std::make_shared<wt_stream>(s.handle(), stream_id, session->ctx());
      // The session may turn the stream down. The owner is recorded only after it accepts, so a
      // refused stream leaves no entry behind.
      if (!session->on_stream(stream)) {
        lock.unlock();
        refuse(s, stream_id, prefix.size(), wt::stream_error_code(wt::surplus_stream));
        return;
      }
      state.stream_owner[stream_id] = session;
      lock.unlock();
      // The session id is credited at once and the rest goes to the stream as its first data. If
      // the prefix holds one id byte and then "ab", 1 byte is consumed here and on_data gets "ab",
      // together with fin in case the stream ends in the same piece.
      s.connection().consume(stream_id, session_id->second);
      s.connection().consume(stream_id, stream->on_data(std::string_view(prefix).substr(session_id->second), fin));
    }

    void stream_reset(h3::session &s, std::int64_t stream_id) {
      std::unique_lock lock(mutex);
      auto &state = of(s);
      // A stream reset before it was bound has no wt_stream to tell, so just its collected bytes
      // are credited.
      if (auto pending = state.unbound.find(stream_id); pending != state.unbound.end()) {
        auto unread = pending->second.prefix.size();
        state.unbound.erase(pending);
        lock.unlock();
        s.connection().consume(stream_id, unread);
        return;
      }
      // owned_stream locks the same non-recursive mutex, so it has to be released first.
      lock.unlock();
      if (auto stream = owned_stream(s, stream_id)) {
        s.connection().consume(stream_id, stream->on_reset());
      }
    }

    // Both directions are over: the stream is forgotten by its session and here.
    void stream_closed(h3::session &s, std::int64_t stream_id) {
      std::shared_ptr<wt_session> session;
      std::size_t unread = 0;
      {
        std::lock_guard lock(mutex);
        auto found = connections.find(s.handle().get());
        if (found == connections.end()) {
          return;
        }
        auto &state = found->second;
        if (auto pending = state.unbound.find(stream_id); pending != state.unbound.end()) {
          unread = pending->second.prefix.size();
          state.unbound.erase(pending);
        }
        if (auto owner = state.stream_owner.find(stream_id); owner != state.stream_owner.end()) {
          session = owner->second.lock();
          state.stream_owner.erase(owner);
        }
        else {
          // A server stream that owned_stream never looked up has no owner entry, so the sessions
          // themselves are searched.
          session = opener_of(state, stream_id);
        }
      }
      if (session) {
        // The stream is told while the session still lists it; forget_stream then drops it and
        // returns a byte count that joins the uncredited prefix.
        if (auto stream = session->stream(stream_id)) {
          stream->on_closed();
        }
        unread += session->forget_stream(stream_id);
      }
      s.connection().consume(stream_id, unread);
    }

    // The session that opened one of our streams; they are known to their session only.
    std::shared_ptr<wt_session> opener_of(connection_state &state, std::int64_t stream_id) {
      // Streams opened by the browser are skipped without a search, since they are bound through
      // stream_owner. For the others this walks the connection's sessions, with the mutex held by
      // the caller.
      if ((stream_id & 0x1) == 0) {
        return nullptr;
      }
      for (auto &[id, weak] : state.sessions) {
        auto session = weak.lock();
        if (session && session->stream(stream_id)) {
          return session;
        }
      }
      return nullptr;
    }

    void log_tables(const quic_connection_handle *connection, const std::weak_ptr<wt_session> &weak) {
      std::size_t kept = 0;
      {
        std::lock_guard lock(mutex);
        // The connection may already have been erased when a session ends; its count is then
        // logged as 0.
        if (auto found = connections.find(connection); found != connections.end()) {
          kept = found->second.unbound.size() + found->second.stream_owner.size();
        }
      }
      auto session = weak.lock();
      log_line("WebTransport stream tables at session end: session " + std::to_string(session ? session->kept_streams() : 0) +
               ", connection " + std::to_string(kept));
    }

    std::shared_ptr<wt_stream> owned_stream(h3::session &s, std::int64_t stream_id) {
      std::lock_guard lock(mutex);
      auto &state = of(s);
      auto owner = state.stream_owner.find(stream_id);
      if (owner != state.stream_owner.end()) {
        auto session = owner->second.lock();
        return session ? session->stream(stream_id) : nullptr;
      }
      // Found once, remembered.
      if (auto session = opener_of(state, stream_id)) {
        // Spares later acknowledgements on this stream the walk over the sessions. stream_closed
        // removes the entry.
        state.stream_owner[stream_id] = session;
        return session->stream(stream_id);
      }
      return nullptr;
    }

    void datagram(h3::session &s, std::string_view bytes) {
      auto parts = wt::split_datagram(bytes);
      // Datagrams are unreliable by nature, so a malformed one, or one for an unknown session, is
      // dropped without a reply.
      if (!parts) {
        return;
      }
      std::unique_lock lock(mutex);
      auto session = session_of(of(s), parts->session_id);
      lock.unlock();
      if (session) {
        session->on_datagram(parts->payload);
      }
    }

    void closed(h3::session &s) {
      std::vector<std::shared_ptr<wt_session>> ending;
      {
        std::lock_guard lock(mutex);
        auto found = connections.find(s.handle().get());
        if (found == connections.end()) {
          return;
        }
        for (auto &[id, weak] : found->second.sessions) {
          if (auto alive = weak.lock()) {
            ending.push_back(alive);
          }
        }
        connections.erase(found);
      }
      // Cancelling waits until the mutex is released, because the done callback that upgrade may
      // install calls log_tables, which locks it again.
      for (auto &session : ending) {
        session->ctx()->cancel();
      }
    }
  };

  webtransport_server::webtransport_server(): registry_(std::make_shared<registry>()) {
    auto hooks = std::make_shared<h3::hooks>();
    hooks->extra_settings = wt::server_settings();
    hooks->upgraded_frame_limit = wt::capsule_limit;
    // The hooks hold the registry weakly, so they can outlive the server: each one locks the
    // pointer first and finds nothing once the registry is gone.
    std::weak_ptr<registry> weak = registry_;
    hooks->claim_bidi_stream = [weak](h3::session &s, std::uint64_t signal, std::int64_t stream_id) {
      auto r = weak.lock();
      // Returning false leaves a stream with another signal unclaimed.
      if (!r || signal != wt::bidi_stream_signal) {
        return false;
      }
      std::lock_guard lock(r->mutex);
      r->of(s).unbound[stream_id] = {};
      return true;
    };
    hooks->claimed_stream_data = [weak](h3::session &s, std::int64_t stream_id, std::string_view bytes, bool fin) {
      if (auto r = weak.lock()) {
        r->stream_data(s, stream_id, bytes, fin);
      }
      else {
        // Even without a registry the bytes are credited, so that they don't use up the
        // connection's window.
        s.connection().consume(stream_id, bytes.size());
      }
    };
    hooks->claimed_stream_reset = [weak](h3::session &s, std::int64_t stream_id, std::uint64_t) {
      if (auto r = weak.lock()) {
        r->stream_reset(s, stream_id);
      }
    };
    hooks->stream_closed = [weak](h3::session &s, std::int64_t stream_id) {
      if (auto r = weak.lock()) {
        r->stream_closed(s, stream_id);
      }
    };
    hooks->stream_acked = [weak](h3::session &s, std::int64_t stream_id, std::size_t outstanding) {
      if (auto r = weak.lock()) {
        if (auto stream = r->owned_stream(s, stream_id)) {
          stream->on_acked(outstanding);
        }
      }
    };
    hooks->datagram = [weak](h3::session &s, std::string_view bytes) {
      if (auto r = weak.lock()) {
        r->datagram(s, bytes);
      }
    };
    hooks->closed = [weak](h3::session &s) {
      if (auto r = weak.lock()) {
        r->closed(s);
      }
    };
    hooks_ = std::move(hooks);
  }

  outcome<std::shared_ptr<wt_session>> webtransport_server::upgrade(const exchange_ptr &exchange) {
    auto request = std::dynamic_pointer_cast<http3_exchange>(exchange);
    if (!request || request->method != "CONNECT" || request->protocol != "webtransport") {
      reply_error(*exchange, 400, "Bad Request");
      return error("webtransport: not a WebTransport CONNECT");
    }
    // Claims the sole right to answer. If someone has replied already, only an error is returned
    // and nothing more is sent.
    if (!request->take_reply()) {
      return error("webtransport: request already answered");
    }
    auto session = wt_session::make(request->connection_handle, request->stream_id, context::with_cancel(request->ctx));
    struct upgrade_result {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<bool> ok;
    };
    // Shared rather than on the stack, because the wait below can time out while the posted
    // function has yet to run and call finish.
    auto result = std::make_shared<upgrade_result>();
    auto finish = [result](bool ok) {
      std::lock_guard lock(result->mutex);
      result->ok = ok;
      result->changed.notify_all();
    };
    std::weak_ptr<registry> weak = registry_;
    // The upgrade is a reply like any other: it carries the security headers.
    h3::field_list fields(request->preset_headers.begin(), request->preset_headers.end());
    request->with_session([weak, session, finish, id = request->stream_id, fields = std::move(fields)](h3::session &s) {
      auto r = weak.lock();
      // A done context also covers the late case: after a timeout upgrade cancels the session, so
      // a function that runs afterwards doesn't open a response nobody waits for.
      if (!r || session->ctx()->done() || !s.respond_open(id, 200, fields)) {
        finish(false);
        return;
      }
      {
        std::lock_guard lock(r->mutex);
        // Entered before finish reports success, so the session can already be found when the
        // caller receives it.
        r->of(s).sessions[id] = session;
        r->of(s).stream_owner.erase(id);
      }
      if (r->log_stream_tables) {
        // Only weak pointers and the bare address are captured; a strong session pointer would
        // make the session's own context keep it alive.
        session->ctx()->on_done([weak, connection = s.handle().get(), alive = std::weak_ptr<wt_session>(session)] {
          if (auto r = weak.lock()) {
            r->log_tables(connection, alive);
          }
        });
      }
      std::weak_ptr<wt_session> alive = session;
      // The rest of the CONNECT stream carries capsules, which go to the session for as long as it
      // exists. The reader holds it weakly and so doesn't prolong its life.
      s.read_body(id, 1u << 30, [alive](std::string_view bytes, bool fin, bool over_limit) {
        if (auto owner = alive.lock()) {
          owner->on_capsule_data(bytes, fin, over_limit);
        }
      });
      finish(true);
    });
    {
      std::unique_lock lock(result->mutex);
      // Blocks for up to five seconds until the loop has answered, so upgrade must not be called
      // on the loop thread, which would then be waiting for itself.
      result->changed.wait_for(lock, std::chrono::seconds(5), [&] { return result->ok.has_value() || request->ctx->done(); });
      // No result yet counts as failure, the same as an explicit false.
      if (result->ok.value_or(false)) {
        return session;
      }
    }
    session->ctx()->cancel();
    return error("webtransport: upgrade failed");
  }

}  // namespace quillmere
