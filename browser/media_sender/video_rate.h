#pragma once
// The adaptive video bitrate of one browser stream: once a second it weighs
// what the gateway managed to send against what the browser reports it
// decoded, lowers the rate quickly on congestion and raises it slowly after
// a long healthy spell, never above the bitrate the stream started with.
// Rates are in kbit/s; every call takes the time it runs at, so tests drive
// the clock themselves.

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

  // The browser's cumulative counters of one "feedback" record.
  struct decodeFeedback {
    std::uint64_t decoded = 0;
    std::uint64_t resyncs = 0;
    std::uint64_t packets = 0;
    std::uint64_t recovered = 0;
    std::uint64_t dropped = 0;
  };

  // "invalid video feedback" for a record that does not decode or holds a
  // counter above 2^53.
  outcome<decodeFeedback> parse_feedback(std::string_view record);

  class videoRate {
  public:
    using clock = std::chrono::steady_clock;
    using time_point = clock::time_point;

    struct state {
      std::int64_t current = 0;
      std::int64_t maximum = 0;
      bool enabled = false;
    };

    // From the host's "ready"; only the first valid one counts.
    void configure(std::int64_t bitrate, std::int64_t fps, bool adaptive, time_point now, std::int64_t width = 0, std::int64_t height = 0);
    // From each host "rate": what the encoder now runs at.
    void applied(std::int64_t bitrate, time_point now, std::int64_t width = 0, std::int64_t height = 0);
    // From each browser "feedback"; its errors end the session.
    error observe(std::string_view record, time_point now);
    // Once a second: the bitrate to ask the host for, or 0.
    std::int64_t sample(time_point now, std::uint64_t sent_bytes, std::uint64_t completed, std::uint64_t resets,
                        std::optional<std::uint64_t> encoded_bytes = std::nullopt);
    state snapshot() const;
    double encodedRate() const;
    // {"op":"bitrate","bitrate":N} for the host.
    static std::string request(std::int64_t bitrate);

  private:
    mutable std::mutex mutex_;
    std::int64_t maximum_ = 0;
    std::int64_t current_ = 0;
    std::int64_t fps_ = 0;
    std::int64_t pending_ = 0;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    bool enabled_ = false;
    time_point started_ {};
    time_point last_change_ {};
    time_point sampled_ {};
    time_point healthy_since_ {};
    time_point feedback_at_ {};
    time_point bad_until_ {};
    bool have_feedback_ = false;
    std::uint64_t bytes_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t resets_ = 0;
    std::uint64_t encoded_bytes_ = 0;
    double encoded_kbps_ = 0;
    decodeFeedback feedback_ {};
    bool feedback_healthy_ = false;
  };

}  // namespace quillmere
