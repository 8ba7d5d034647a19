#pragma once
// The queue between the threads that log and the log's feeding thread,
// bounded so that threads logging faster than the log file is written cannot
// make the host hold records without end. A record that finds the queue full
// is dropped (the newest go, the queued ones are kept) and counted against
// the record queued last: the feeding thread writes how many are missing
// right where they are missing.

#include <boost/log/core/record_view.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace logging {

  // Most records waiting for the feeding thread.
  inline constexpr std::size_t record_queue_limit = 16384;

  namespace detail {

    // The queueing strategy of the log's asynchronous sink.
    class dropping_record_queue {
    public:
      // Records dropped right after the record that this thread took from
      // the queue last. The sink hands a record to its back-end on the thread
      // that took it, straight after taking it.
      static std::uint64_t dropped_after_taken();

    protected:
      dropping_record_queue() = default;
      template <class Arguments>
      explicit dropping_record_queue(const Arguments &) {}

      void enqueue(const boost::log::record_view &record);
      bool try_enqueue(const boost::log::record_view &record);
      bool try_dequeue_ready(boost::log::record_view &record);
      bool try_dequeue(boost::log::record_view &record);
      bool dequeue_ready(boost::log::record_view &record);
      void interrupt_dequeue();

    private:
      struct entry {
        boost::log::record_view record;
        std::uint64_t dropped_after = 0;
      };

      void push(const boost::log::record_view &record);
      bool take(boost::log::record_view &record);

      std::mutex mutex_;
      std::condition_variable ready_;
      std::deque<entry> entries_;
      bool interrupted_ = false;
    };

  }  // namespace detail
}  // namespace logging
