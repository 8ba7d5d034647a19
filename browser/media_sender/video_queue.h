#pragma once
// The video records between the host reader and the recovery-stream writer.
// It keeps the browser's decoder on an unbroken reference chain: a gap in
// frame numbers, a seventh queued record or more than 8 MiB queued restarts
// it, and until the next key frame only a key frame gets through.

#include "common/context.h"
#include "media_sender/queued_media.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace quillmere {

  class videoQueue {
  public:
    static constexpr std::size_t max_records = 6;
    static constexpr std::int64_t max_bytes = 8388608;

    struct counts {
      std::uint64_t dropped = 0;
      std::uint64_t resets = 0;
      std::size_t length = 0;
    };

    // True when the record was dropped because the queue waits for a key frame.
    bool push(std::string record, std::chrono::steady_clock::time_point at);
    // The oldest record; empty only once the context has ended.
    std::optional<queuedMedia> pop(const context_ptr &ctx);
    // A popped frame could not be delivered; true when the queue now waits for a key frame.
    bool failed(std::uint32_t id);
    // Restarts and waits for a key frame.
    void recover();
    bool hasKey() const;
    counts snapshot() const;

  private:
    void clear(bool waiting);
    void signal();

    mutable std::mutex mutex_;
    std::condition_variable notify_;
    bool signalled_ = false;  // the one-slot notification
    std::deque<queuedMedia> frames_;
    std::int64_t bytes_ = 0;
    bool waiting_ = true;
    bool seen_ = false;
    std::uint32_t last_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t resets_ = 0;
  };

}  // namespace quillmere
