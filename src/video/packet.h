#pragma once
// One encoded frame on its way from the encode loop through the packet queue
// to the stream's sender, with the parameter-set replacements the sender
// applies to key frames.

#include "platform/avcodec_handles.h"
#include "platform/common.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace video {

  // Wherever `original` (a parameter-set unit as the encoder wrote it, with its
  // start code) occurs in a key frame, the sender puts `replacement` instead.
  struct replacement_t {
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> replacement;
  };

  // Shared by a session and its packets, and never changed once shared: a
  // session that learns a new replacement publishes a new list, so a packet
  // keeps reading the list it was given even after its session has ended.
  using replacement_list_t = std::vector<replacement_t>;
  using shared_replacements_t = std::shared_ptr<const replacement_list_t>;

  // Where the frame a packet encodes spent its time: the capture's own
  // stamps, then the encode loop's. Unset stages stay at the clock's epoch;
  // the video path's profile reads them, nothing else depends on them.
  struct frame_stages_t {
    using time_point = std::chrono::steady_clock::time_point;
    platf::capture_times_t capture;
    time_point taken;  // the encode loop took the image
    time_point converted;  // the image is converted into an encoder picture
    time_point encoding;  // that picture went to the encoder
    time_point encoded;  // the encoder handed out the packet
    time_point queued;  // the packet went into the stream's queue

    // The stamps of an image the encode loop takes now.
    static frame_stages_t taken_now(const platf::capture_times_t &capture) {
      frame_stages_t stages;
      stages.capture = capture;
      stages.taken = std::chrono::steady_clock::now();
      return stages;
    }
  };

  class packet_raw_t {
  public:
    packet_raw_t() = default;
    packet_raw_t(const packet_raw_t &) = delete;
    packet_raw_t &operator=(const packet_raw_t &) = delete;
    virtual ~packet_raw_t() = default;

    virtual bool is_idr() = 0;
    virtual std::int64_t frame_index() = 0;
    virtual std::uint8_t *data() = 0;
    virtual std::int64_t data_size() = 0;

    // Every packet of a native stream; empty for the browser stream.
    shared_replacements_t replacements;
    // Key frames of the browser stream only: their own copies.
    replacement_list_t owned_replacements;
    void *channel_data = nullptr;
    bool after_ref_frame_invalidation = false;
    std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
    frame_stages_t stages;
  };

  using packet_t = std::unique_ptr<packet_raw_t>;

  class packet_raw_avcodec: public packet_raw_t {
  public:
    packet_raw_avcodec(): av_packet(av_packet_alloc()) {}

    bool is_idr() override { return (av_packet->flags & AV_PKT_FLAG_KEY) != 0; }
    std::int64_t frame_index() override { return av_packet->pts; }
    std::uint8_t *data() override { return av_packet->data; }
    std::int64_t data_size() override { return av_packet->size; }

    platf::av_packet_owner av_packet;
  };

  class packet_raw_generic: public packet_raw_t {
  public:
    packet_raw_generic(std::vector<std::uint8_t> frame_data, std::int64_t frame_index, bool idr):
        frame_data(std::move(frame_data)), index(frame_index), idr(idr) {}

    bool is_idr() override { return idr; }
    std::int64_t frame_index() override { return index; }
    std::uint8_t *data() override { return frame_data.data(); }
    std::int64_t data_size() override { return static_cast<std::int64_t>(frame_data.size()); }

    std::vector<std::uint8_t> frame_data;
    std::int64_t index;
    bool idr;
  };

}  // namespace video
