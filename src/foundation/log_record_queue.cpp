#include "foundation/log_record_queue.h"

namespace logging::detail {

  namespace {
    // Set where a record is taken, read where the back-end writes it: the
    // sink does both on one thread, one record after the other.
    thread_local std::uint64_t dropped_after_last_taken = 0;
  }  // namespace

  std::uint64_t dropping_record_queue::dropped_after_taken() {
    return dropped_after_last_taken;
  }

  void dropping_record_queue::push(const boost::log::record_view &record) {
    if (entries_.size() >= record_queue_limit) {
      ++entries_.back().dropped_after;
      return;
    }
    const bool was_empty = entries_.empty();
    entries_.push_back({record, 0});
    if (was_empty) {
      ready_.notify_one();
    }
  }

  bool dropping_record_queue::take(boost::log::record_view &record) {
    if (entries_.empty()) {
      return false;
    }
    record.swap(entries_.front().record);
    dropped_after_last_taken = entries_.front().dropped_after;
    entries_.pop_front();
    return true;
  }

  void dropping_record_queue::enqueue(const boost::log::record_view &record) {
    std::lock_guard lock {mutex_};
    push(record);
  }

  bool dropping_record_queue::try_enqueue(const boost::log::record_view &record) {
    std::unique_lock lock {mutex_, std::try_to_lock};
    if (!lock.owns_lock()) {
      return false;
    }
    push(record);
    return true;
  }

  bool dropping_record_queue::try_dequeue_ready(boost::log::record_view &record) {
    return try_dequeue(record);
  }

  bool dropping_record_queue::try_dequeue(boost::log::record_view &record) {
    std::lock_guard lock {mutex_};
    return take(record);
  }

  bool dropping_record_queue::dequeue_ready(boost::log::record_view &record) {
    std::unique_lock lock {mutex_};
    ready_.wait(lock, [&] { return interrupted_ || !entries_.empty(); });
    if (interrupted_) {
      interrupted_ = false;
      return false;
    }
    return take(record);
  }

  void dropping_record_queue::interrupt_dequeue() {
    {
      std::lock_guard lock {mutex_};
      interrupted_ = true;
    }
    ready_.notify_one();
  }

}  // namespace logging::detail
