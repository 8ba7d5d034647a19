#pragma once
// The per-stream encode loop: takes the newest captured image, converts and
// encodes it (a software encoder on few threads converts the next image on a
// thread of its own while it encodes the current one), and pushes the
// packets; between frames it serves key-frame, reference-invalidation and
// browser quality requests, and re-encodes the last picture when the screen
// has not changed for one repeat period.

#include "foundation/event.h"
#include "foundation/mail.h"
#include "foundation/queue.h"
#include "platform/common.h"
#include "platform/encode_device.h"
#include "video/encode_session.h"
#include "video/encoder_definitions.h"
#include "video/packet.h"
#include "video/config.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace video {

  // A browser stream's quality request and its confirmation.
  struct browser_quality_t {
    std::int32_t bitrate = 0;  // kbps
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const browser_quality_t &) const = default;
  };

  using image_slot_t = std::shared_ptr<safe::event_t<std::shared_ptr<platf::img_t>>>;
  using packet_queue_t = std::shared_ptr<safe::queue_t<packet_t>>;
  using frame_timestamp_t = std::optional<std::chrono::steady_clock::time_point>;

  // True when a browser request may replace the current settings.
  bool browser_request_acceptable(const browser_quality_t &request, const config_t &config);

  // Runs until shutdown, a closed image slot, a display re-creation (after
  // the stream's first frame), an accepted browser request, or a failure.
  // packets may be empty: then "video_packets" of the process hub is used.
  void encode_run(int &frame_nr, safe::mail_t mail, image_slot_t images, config_t &config,
                  std::shared_ptr<platf::display_t> display, std::unique_ptr<platf::encode_device_t> encode_device,
                  safe::event_t<bool> &reinit_event, encoder_t &encoder, void *channel_data, packet_queue_t packets);

  int encode_and_push(std::int64_t frame_nr, encode_session_t &session, const packet_queue_t &packets,
                      void *channel_data, const frame_timestamp_t &frame_timestamp, bool browser_stream);

  int encode_avcodec(std::int64_t frame_nr, avcodec_encode_session_t &session, const packet_queue_t &packets,
                     void *channel_data, const frame_timestamp_t &frame_timestamp, bool browser_stream);

  // With ASYNC_TEARDOWN the session is destroyed on a detached thread;
  // otherwise it stays with the caller.
  void launch_async_teardown(const encoder_t &encoder, std::unique_ptr<encode_session_t> &session);

}  // namespace video
