#include "media_sender/video_rate.h"

#include "common/json_text.h"

#include <algorithm>
#include <array>

namespace quillmere {

  namespace {
    constexpr std::uint64_t counter_limit = 1ull << 53;

    double seconds(videoRate::clock::duration span) {
      return std::chrono::duration<double>(span).count();
    }
  }  // namespace

  outcome<decodeFeedback> parse_feedback(std::string_view record) {
    const error invalid("invalid video feedback");
    auto value = parse_json(record);
    if (!value || !value->is_object()) {
      return invalid;
    }
    decodeFeedback feedback;
    const std::array<std::pair<std::string_view, std::uint64_t *>, 5> fields {{
      {"decoded", &feedback.decoded},
      {"resyncs", &feedback.resyncs},
      {"packets", &feedback.packets},
      {"recovered", &feedback.recovered},
      {"dropped", &feedback.dropped},
    }};
    for (const auto &[key, member] : value->items()) {
      for (const auto &[name, into] : fields) {
        if (!key_matches(key, name) || member.is_null()) {
          continue;
        }
        if (!member.is_number_unsigned()) {
          return invalid;
        }
        *into = member.get<std::uint64_t>();
        if (*into > counter_limit) {
          return invalid;
        }
      }
    }
    return feedback;
  }

  void videoRate::configure(std::int64_t bitrate, std::int64_t fps, bool adaptive, time_point now, std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex_);
    if (maximum_ != 0 || bitrate < 1000 || bitrate > 80000 || fps < 30 || fps > 120) {
      return;
    }
    maximum_ = current_ = bitrate;
    fps_ = fps;
    enabled_ = adaptive;
    if (width >= 640 && width <= 3840 && height >= 360 && height <= 2160) {
      width_ = width;
      height_ = height;
    }
    started_ = sampled_ = last_change_ = healthy_since_ = now;
  }

  void videoRate::applied(std::int64_t bitrate, time_point now, std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex_);
    if (bitrate < 1000 || bitrate > maximum_ || width != width_ || height != height_) {
      return;
    }
    if (bitrate != current_) {
      if (bitrate < current_) {
        healthy_since_ = now;
      }
      current_ = bitrate;
      last_change_ = now;
    }
    if (bitrate == pending_) {
      pending_ = 0;
    }
  }

  error videoRate::observe(std::string_view record, time_point now) {
    auto parsed = parse_feedback(record);
    if (!parsed) {
      return parsed.failure();
    }
    const auto &next = *parsed;
    std::lock_guard lock(mutex_);
    const auto &last = feedback_;
    if (next.decoded < last.decoded || next.resyncs < last.resyncs || next.packets < last.packets || next.recovered < last.recovered ||
        next.dropped < last.dropped) {
      return error("nonmonotonic video feedback");
    }
    if (have_feedback_ && now - feedback_at_ >= std::chrono::milliseconds(500) && fps_ > 0) {
      auto elapsed = seconds(now - feedback_at_);
      double decode_rate = static_cast<double>(next.decoded - last.decoded) / elapsed;
      double threshold = 0.95 * static_cast<double>(fps_);
      auto packets = next.packets - last.packets;
      auto recovered = next.recovered - last.recovered;
      // At most 0.2 % of the datagrams needed parity.
      bool recovery_acceptable = recovered == 0 || (packets > 0 && recovered * 1000 <= packets * 2);
      bool resynced = next.resyncs != last.resyncs;
      feedback_healthy_ = decode_rate >= threshold && !resynced && next.dropped == last.dropped && recovery_acceptable;
      if (decode_rate < threshold && resynced) {
        bad_until_ = now + std::chrono::milliseconds(1500);
      }
    }
    feedback_ = next;
    feedback_at_ = now;
    have_feedback_ = true;
    return {};
  }

  std::int64_t videoRate::sample(time_point now, std::uint64_t sent_bytes, std::uint64_t completed, std::uint64_t resets,
                                 std::optional<std::uint64_t> encoded_bytes) {
    std::lock_guard lock(mutex_);
    if (maximum_ == 0) {
      return 0;
    }
    auto elapsed = seconds(now - sampled_);
    if (elapsed < 0.5) {
      return 0;
    }
    auto previous_bytes = bytes_;
    auto previous_completed = completed_;
    auto previous_resets = resets_;
    bytes_ = sent_bytes;
    completed_ = completed;
    resets_ = resets;
    sampled_ = now;
    if (encoded_bytes) {
      encoded_kbps_ = 8.0 * static_cast<double>(*encoded_bytes - encoded_bytes_) / 1000.0 / elapsed;
      encoded_bytes_ = *encoded_bytes;
    }
    if (!enabled_) {
      return 0;
    }
    if (pending_ != 0) {
      if (now - last_change_ > std::chrono::seconds(2)) {
        last_change_ = now;
        return pending_;
      }
      return 0;
    }
    if (now - started_ < std::chrono::seconds(2) || now - last_change_ < std::chrono::seconds(1)) {
      return 0;
    }
    double completed_rate = static_cast<double>(completed - previous_completed) / elapsed;
    bool congested = (resets != previous_resets && completed_rate < 0.95 * static_cast<double>(fps_)) || now < bad_until_;
    std::int64_t target = current_;
    if (congested) {
      healthy_since_ = now;
      double sent_rate = static_cast<double>(sent_bytes - previous_bytes) * 8.0 / 1000.0 / elapsed;
      target = std::max<std::int64_t>(1000, std::min(static_cast<std::int64_t>(0.65 * sent_rate), current_ * 7 / 10));
    }
    else {
      bool healthy = feedback_healthy_ && have_feedback_ && now - feedback_at_ < std::chrono::seconds(2);
      if (!healthy) {
        healthy_since_ = now;
      }
      else if (now - healthy_since_ >= std::chrono::seconds(8) && now - last_change_ >= std::chrono::seconds(3)) {
        target = std::min(maximum_, current_ + current_ / 5 + 500);
      }
    }
    if (target != current_) {
      pending_ = target;
      last_change_ = now;
      return target;
    }
    return 0;
  }

  videoRate::state videoRate::snapshot() const {
    std::lock_guard lock(mutex_);
    return {current_, maximum_, enabled_};
  }

  double videoRate::encodedRate() const {
    std::lock_guard lock(mutex_);
    return encoded_kbps_;
  }

  std::string videoRate::request(std::int64_t bitrate) {
    return "{\"op\":\"bitrate\",\"bitrate\":" + std::to_string(bitrate) + "}";
  }

}  // namespace quillmere
