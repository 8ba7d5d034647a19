#include "webtransport/wt_session.h"

#include "quic/quic_connection.h"

#include <algorithm>

namespace quillmere {

  namespace {
    // A value handed back from the loop thread.
    template <class T>
    struct loop_result {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<T> value;

      void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        changed.notify_all();
      }

      std::optional<T> wait(std::chrono::steady_clock::duration limit, const context_ptr &ctx) {
        on_done_guard woken(ctx, [this] {
          std::lock_guard lock(mutex);
          changed.notify_all();
        });
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return value.has_value() || ctx->done(); });
        return value;
      }
    };
  }  // namespace

  std::shared_ptr<wt_session> wt_session::make(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx) {
    auto session = std::make_shared<wt_session>(std::move(handle), id, std::move(ctx));
    session->end_action_ = session->ctx_->on_done([weak = std::weak_ptr<wt_session>(session)] {
      if (auto alive = weak.lock()) {
        alive->end();
      }
    });
    return session;
  }

  wt_session::wt_session(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx):
      handle_(std::move(handle)), id_(id), ctx_(std::move(ctx)) {}

  wt_session::~wt_session() {
    ctx_->withdraw(end_action_);
  }

  void wt_session::end() {
    std::map<std::int64_t, std::shared_ptr<wt_stream>> streams;
    {
      std::lock_guard lock(mutex_);
      streams = streams_;
      changed_.notify_all();
    }
    for (auto &[id, stream] : streams) {
      stream->wake();
    }
  }

  outcome<std::shared_ptr<wt_stream>> wt_session::accept_stream(clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !accepted_.empty() || ctx_->done(); })) {
      return error("webtransport: no stream arrived", error_kind::timed_out);
    }
    if (accepted_.empty()) {
      return ctx_->err();
    }
    auto stream = std::move(accepted_.front());
    accepted_.pop_front();
    return stream;
  }

  outcome<std::shared_ptr<wt_stream>> wt_session::open_stream(clock::duration limit) {
    auto result = std::make_shared<loop_result<std::int64_t>>();
    std::weak_ptr<wt_session> weak = shared_from_this();
    handle_->post([weak, result](quic_connection &connection) {
      auto self = weak.lock();
      if (!self || self->ctx_->done()) {
        result->set(-1);
        return;
      }
      auto id = connection.open_bidi_stream();
      if (id >= 0) {
        auto stream = std::make_shared<wt_stream>(self->handle_, id, self->ctx_);
        {
          std::lock_guard lock(self->mutex_);
          self->streams_[id] = stream;
        }
        connection.send_stream(id, wt::bidi_stream_prefix(self->id_), false);
      }
      result->set(id);
    });
    auto id = result->wait(limit, ctx_);
    if (!id || *id < 0) {
      return error("webtransport: cannot open a stream");
    }
    auto found = stream(*id);
    if (!found) {
      return error("webtransport: cannot open a stream");
    }
    return found;
  }

  outcome<std::string> wt_session::receive_datagram() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !datagrams_.empty() || ctx_->done(); });
    if (ctx_->done()) {
      return ctx_->err();
    }
    auto datagram = std::move(datagrams_.front());
    datagrams_.pop_front();
    return datagram;
  }

  error wt_session::send_datagram(std::string_view payload) {
    if (ctx_->done()) {
      return ctx_->err();
    }
    auto datagram = wt::datagram_prefix(id_);
    datagram.append(payload);
    handle_->post([datagram = std::move(datagram)](quic_connection &connection) mutable { connection.send_datagram(std::move(datagram)); });
    return {};
  }

  void wt_session::close(std::uint32_t code, std::string_view message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return;
      }
      closed_ = true;
    }
    handle_->post([id = id_, frame = wt::close_session_frame(code, message)](quic_connection &connection) mutable {
      connection.send_stream(id, std::move(frame), true);
    });
    ctx_->cancel();
  }

  bool wt_session::on_stream(std::shared_ptr<wt_stream> stream) {
    std::lock_guard lock(mutex_);
    if (peer_streams_ >= peer_stream_limit) {
      return false;
    }
    ++peer_streams_;
    streams_[stream->id()] = stream;
    accepted_.push_back(std::move(stream));
    changed_.notify_all();
    return true;
  }

  void wt_session::on_datagram(std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (datagrams_.size() >= datagram_queue) {
      datagrams_.pop_front();
    }
    datagrams_.emplace_back(payload);
    changed_.notify_all();
  }

  void wt_session::on_capsule_data(std::string_view bytes, bool fin, bool over_limit) {
    bool ended = fin || over_limit;
    for (const auto &capsule : capsules_.feed(bytes)) {
      // Only the close matters here; other capsules are skipped.
      ended = ended || capsule.type == wt::capsule_close_session;
    }
    if (ended || capsules_.failed()) {
      ctx_->cancel();
    }
  }

  std::shared_ptr<wt_stream> wt_session::stream(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
  }

  std::size_t wt_session::forget_stream(std::int64_t id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
    auto waiting = std::find_if(accepted_.begin(), accepted_.end(), [id](const auto &stream) { return stream->id() == id; });
    if (waiting == accepted_.end()) {
      return 0;
    }
    auto unread = (*waiting)->on_reset();
    accepted_.erase(waiting);
    return unread;
  }

  std::size_t wt_session::kept_streams() {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }

}  // namespace quillmere
