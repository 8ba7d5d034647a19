#pragma once
// One stream's video side as a session drives it: its own hub and packet
// queue, run_session_video on a thread, and its packets decoded.

#include "video/encode_loop.h"
#include "video/session_video.h"
#include "video/stream_records.h"
#include "platform/capture_helpers.h"
#include "video_test_support.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace test_support {

  // Streams of a real desktop run under the sanitizer beside other tests:
  // half the client's usual rate keeps them light.
  inline video::config_t desktop_stream_config(int width, int height) {
    auto config = stream_config(width, height);
    config.framerate = 30;
    config.bitrate = 4000;
    return config;
  }

  class stream_harness {
  public:
    explicit stream_harness(video::config_t config): config_(config) {
      thread_ = std::thread([this] {
        video::run_session_video(mail, this, packets, config_);
      });
    }

    ~stream_harness() { stop(); }

    void stop() {
      shutdown->set(true);
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    // Every packet that arrives within the time, up to `count`.
    std::vector<video::packet_t> take(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
      std::vector<video::packet_t> taken;
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (packets->has_items()) {
          taken.push_back(packets->take());
        }
        else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      return taken;
    }

    // Drops what is queued, asks for a key frame and returns it with the
    // `following` packets after it (empty when none came). Frames encoded
    // before the request may still arrive, and a test thread stalled long
    // enough by a busy machine finds the queue cleared, key frame and all:
    // a request that brings none within a queue's worth of packets is made
    // again. A stream that ignores requests fails each one.
    std::vector<video::packet_t> key_frame_on_request(std::size_t following = 0, int requests = 3) {
      constexpr std::size_t backlog = queue_capacity + 8;
      for (int request = 0; request < requests; ++request) {
        while (packets->has_items()) {
          packets->take();
        }
        idr->set(true);
        for (std::size_t seen = 0; seen < backlog; ++seen) {
          auto next = take(1);
          if (next.empty()) {
            return {};  // nothing at all within the time
          }
          if (next.front()->is_idr()) {
            auto rest = take(following);
            next.insert(next.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
            return next;
          }
        }
      }
      return {};
    }

    // Packets from the next key frame on, decoded; the last frame.
    platf::av_frame_owner decode_last(std::vector<video::packet_t> &taken) {
      std::vector<std::vector<std::uint8_t>> units;
      for (auto &packet : taken) {
        if (units.empty() && !packet->is_idr()) {
          continue;
        }
        units.push_back(apply_replacements(bytes_of(*packet), *packet->replacements));
      }
      auto frames = decode(AV_CODEC_ID_H264, units);
      return frames.empty() ? nullptr : std::move(frames.back());
    }

    safe::mail_t mail = safe::make_mail_hub();
    safe::mail_event_t<bool> shutdown = mail->get_or_create_event<bool>("shutdown");
    safe::mail_event_t<bool> idr = mail->get_or_create_event<bool>("idr");
    safe::mail_event_t<input::touch_port_t> touch_port = mail->get_or_create_event<input::touch_port_t>("touch_port");
    safe::mail_event_t<video::hdr_info_t> hdr = mail->get_or_create_event<video::hdr_info_t>("hdr");
    static constexpr std::int32_t queue_capacity = 32;
    video::packet_queue_t packets = std::make_shared<safe::queue_t<video::packet_t>>(queue_capacity);

  private:
    video::config_t config_;
    std::thread thread_;
  };

  // A solid image of the desktop colour at the given size.
  inline std::shared_ptr<bgrx_image> solid_image(int width, int height, bgr colour) {
    auto img = std::make_shared<bgrx_image>(width, height);
    for (std::size_t i = 0; i < img->buffer.size(); i += 4) {
      img->buffer[i] = colour.b;
      img->buffer[i + 1] = colour.g;
      img->buffer[i + 2] = colour.r;
    }
    return img;
  }

}  // namespace test_support
