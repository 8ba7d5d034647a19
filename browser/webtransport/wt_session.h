#pragma once
// One WebTransport session: the CONNECT stream a browser upgraded, the
// streams and datagrams that name it, and its context, which ends when the
// browser closes the session, its stream or its connection. Received
// datagrams wait in a small queue that drops the oldest.

#include "common/context.h"
#include "webtransport/wt_framing.h"
#include "webtransport/wt_stream.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

  class quic_connection_handle;

  class wt_session: public std::enable_shared_from_this<wt_session> {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t datagram_queue = 16;
    // A browser opens one stream of its own per session, its control stream.
    static constexpr std::size_t peer_stream_limit = 1;

    static std::shared_ptr<wt_session> make(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx);
    wt_session(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx);
    ~wt_session();

    const context_ptr &ctx() const { return ctx_; }
    std::int64_t id() const { return id_; }

    // The browser's next bidirectional stream, waiting at most the time.
    outcome<std::shared_ptr<wt_stream>> accept_stream(clock::duration limit);
    // A stream of our own, its prefix already queued.
    outcome<std::shared_ptr<wt_stream>> open_stream(clock::duration limit);
    // Waits for a datagram until the session ends.
    outcome<std::string> receive_datagram();
    error send_datagram(std::string_view payload);
    // The close capsule, then the end of the CONNECT stream; the context ends.
    void close(std::uint32_t code, std::string_view message);

    // Loop thread. False once the browser has opened all the streams it
    // may: the caller refuses this one, which the session never sees.
    bool on_stream(std::shared_ptr<wt_stream> stream);
    void on_datagram(std::string_view payload);
    void on_capsule_data(std::string_view bytes, bool fin, bool over_limit);
    std::shared_ptr<wt_stream> stream(std::int64_t id);
    // The stream is over; returns the bytes it held unread if it was never
    // accepted, for the caller to credit.
    std::size_t forget_stream(std::int64_t id);
    // Streams the session still keeps, accepted or waiting.
    std::size_t kept_streams();

  private:
    void end();

    const std::shared_ptr<quic_connection_handle> handle_;
    const std::int64_t id_;
    const context_ptr ctx_;
    std::uint64_t end_action_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<wt_stream>> accepted_;
    std::map<std::int64_t, std::shared_ptr<wt_stream>> streams_;
    std::size_t peer_streams_ = 0;
    std::deque<std::string> datagrams_;
    wt::capsule_reader capsules_;
    bool closed_ = false;
  };

}  // namespace quillmere
