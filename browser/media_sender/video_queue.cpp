#include "media_sender/video_queue.h"

namespace quillmere {

  void videoQueue::clear(bool waiting) {
    dropped_ += frames_.size();
    frames_.clear();
    bytes_ = 0;
    waiting_ = waiting;
  }

  void videoQueue::signal() {
    signalled_ = true;
    notify_.notify_one();
  }

  bool videoQueue::push(std::string record, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    queuedMedia media {std::move(record), at};
    auto id = media.id();
    bool gap = seen_ && id != static_cast<std::uint32_t>(last_ + 1);
    seen_ = true;
    last_ = id;
    auto length = static_cast<std::int64_t>(media.data.size());
    if (media.key()) {
      clear(false);
    }
    else if (!waiting_ && (gap || frames_.size() >= max_records || bytes_ + length > max_bytes)) {
      clear(true);
      ++resets_;
    }
    if (waiting_) {
      ++dropped_;
      return true;
    }
    frames_.push_back(std::move(media));
    bytes_ += length;
    signal();
    return false;
  }

  std::optional<queuedMedia> videoQueue::pop(const context_ptr &ctx) {
    // The context's end wakes the wait; the guard takes the mutex first so
    // the wake cannot slip in between the check and the wait.
    on_done_guard woken(ctx, [this] {
      std::lock_guard lock(mutex_);
      notify_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (true) {
      if (!frames_.empty()) {
        auto media = std::move(frames_.front());
        frames_.pop_front();
        bytes_ -= static_cast<std::int64_t>(media.data.size());
        return media;
      }
      if (ctx->done()) {
        return std::nullopt;
      }
      notify_.wait(lock, [&] { return signalled_ || ctx->done(); });
      signalled_ = false;
    }
  }

  bool videoQueue::failed(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    ++dropped_;
    ++resets_;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].key() && frames_[i].id() > id) {
        dropped_ += i;
        frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(i));
        bytes_ = 0;
        for (const auto &media : frames_) {
          bytes_ += static_cast<std::int64_t>(media.data.size());
        }
        waiting_ = false;
        signal();
        return false;
      }
    }
    clear(true);
    return true;
  }

  void videoQueue::recover() {
    std::lock_guard lock(mutex_);
    if (!waiting_) {
      ++resets_;
    }
    clear(true);
  }

  bool videoQueue::hasKey() const {
    std::lock_guard lock(mutex_);
    for (const auto &media : frames_) {
      if (media.key()) {
        return true;
      }
    }
    return false;
  }

  videoQueue::counts videoQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return {dropped_, resets_, frames_.size()};
  }

}  // namespace quillmere
