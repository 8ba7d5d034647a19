#include "webtransport/wt_stream.h"

#include "quic/quic_connection.h"
#include "webtransport/wt_framing.h"

#include <algorithm>
#include <cstring>

namespace quillmere {

  namespace {
    constexpr std::size_t largest_write = 64 * 1024;
  }  // namespace

  wt_stream::wt_stream(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx):
      handle_(std::move(handle)), id_(id), ctx_(std::move(ctx)) {}

  void wt_stream::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  std::size_t wt_stream::on_data(std::string_view bytes, bool fin) {
    std::lock_guard lock(mutex_);
    if (read_cancelled_ || reset_) {
      return bytes.size();
    }
    incoming_.append(bytes);
    fin_ = fin_ || fin;
    changed_.notify_all();
    return 0;
  }

  std::size_t wt_stream::on_reset() {
    std::lock_guard lock(mutex_);
    reset_ = true;
    auto unread = incoming_.size();
    incoming_.clear();
    changed_.notify_all();
    return unread;
  }

  void wt_stream::on_closed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  void wt_stream::on_acked(std::size_t outstanding) {
    std::lock_guard lock(mutex_);
    in_flight_ = outstanding;
    changed_.notify_all();
  }

  outcome<std::size_t> wt_stream::read_some(std::uint8_t *into, std::size_t size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !incoming_.empty() || fin_ || reset_ || closed_ || read_cancelled_ || ctx_->done(); });
    if (read_cancelled_) {
      return error("stream read canceled", error_kind::canceled);
    }
    if (!incoming_.empty()) {
      auto n = std::min(size, incoming_.size());
      std::memcpy(into, incoming_.data(), n);
      incoming_.erase(0, n);
      lock.unlock();
      handle_->post([id = id_, n](quic_connection &connection) { connection.consume(id, n); });
      return n;
    }
    if (reset_) {
      return error("stream reset by peer");
    }
    if (fin_) {
      return std::size_t {0};
    }
    if (closed_) {
      return error("stream closed");
    }
    return ctx_->err();
  }

  outcome<std::size_t> wt_stream::write_some(const std::uint8_t *from, std::size_t size) {
    std::unique_lock lock(mutex_);
    auto stop = [&] { return write_cancelled_ || reset_ || closed_ || ctx_->done() || queued_ + in_flight_ < write_window; };
    if (write_deadline_) {
      if (!changed_.wait_until(lock, *write_deadline_, stop)) {
        return error("stream write deadline exceeded", error_kind::timed_out);
      }
    }
    else {
      changed_.wait(lock, stop);
    }
    if (write_cancelled_ || reset_ || closed_) {
      return error("stream write canceled", error_kind::canceled);
    }
    if (ctx_->done()) {
      return ctx_->err();
    }
    auto n = std::min(size, largest_write);
    queued_ += n;
    lock.unlock();
    std::weak_ptr<wt_stream> weak = shared_from_this();
    handle_->post([weak, id = id_, bytes = std::string(reinterpret_cast<const char *>(from), n)](quic_connection &connection) mutable {
      auto n = bytes.size();
      connection.send_stream(id, std::move(bytes), false);
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->queued_ -= n;
        self->in_flight_ = connection.unacknowledged(id);
        self->changed_.notify_all();
      }
    });
    return n;
  }

  void wt_stream::set_write_deadline(std::optional<clock::time_point> when) {
    std::lock_guard lock(mutex_);
    write_deadline_ = when;
  }

  void wt_stream::cancel_read(std::uint32_t code) {
    std::size_t unread = 0;
    {
      std::lock_guard lock(mutex_);
      if (read_cancelled_) {
        return;
      }
      read_cancelled_ = true;
      unread = incoming_.size();
      incoming_.clear();
      changed_.notify_all();
    }
    handle_->post([id = id_, code, unread](quic_connection &connection) {
      connection.consume(id, unread);
      connection.shutdown_stream_read(id, wt::stream_error_code(code));
    });
  }

  void wt_stream::cancel_write(std::uint32_t code) {
    {
      std::lock_guard lock(mutex_);
      if (write_cancelled_) {
        return;
      }
      write_cancelled_ = true;
      changed_.notify_all();
    }
    handle_->post([id = id_, code](quic_connection &connection) { connection.shutdown_stream_write(id, wt::stream_error_code(code)); });
  }

  void wt_stream::cancel(std::uint32_t code) {
    cancel_read(code);
    cancel_write(code);
  }

}  // namespace quillmere
