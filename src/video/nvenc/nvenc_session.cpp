/*
 * Connects the video pipeline to the NVENC device: the session holds the device and a pending key
 * frame request, and encode_nvenc encodes one frame and queues its packet. Key frame requests and
 * refused invalidations set the same flag, which the next encode reads.
 */
#include "nvenc_session.h"

#include "foundation/logging.h"
#include "video/nvenc/nvenc_base.h"

namespace video {

  nvenc_encode_session_t::nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> device):
      device(std::move(device)) {}

  int nvenc_encode_session_t::transfer_image(platf::img_t &img) {
    return device ? device->transfer_image(img) : -1;
  }

  void nvenc_encode_session_t::request_idr_frame() {
    force_idr = true;
  }

  void nvenc_encode_session_t::request_normal_frame() {
    force_idr = false;
  }

  bool nvenc_encode_session_t::invalidate_ref_frame_range(std::int64_t first_frame, std::int64_t last_frame) {
    if (!device) {
      return false;
    }
    // With no encoder there are no references to invalidate, so this reports success and requests
    // no key frame.
    if (!device->nvenc) {
      return true;
    }
    bool invalidated = device->nvenc->invalidate_frame_range(static_cast<std::uint64_t>(first_frame),
                                                             static_cast<std::uint64_t>(last_frame));
    if (!invalidated) {
      force_idr = true;
    }
    return invalidated;
  }

  int encode_nvenc(std::int64_t frame_nr, nvenc_encode_session_t &session, const packet_queue_t &packets, void *channel_data) {
    if (!session.device || !session.device->nvenc) {
      BOOST_LOG(error_log) << "NvENC returned empty packet";
      return -1;
    }
    auto frame = session.device->nvenc->encode_one(static_cast<std::uint64_t>(frame_nr), session.force_idr);
    // Cleared after use so that one request doesn't turn the following frames into key frames too.
    session.force_idr = false;
    if (!frame) {
      BOOST_LOG(error_log) << "NvENC returned empty packet";
      return -1;
    }
    // A mismatch is logged but not fatal; the packet goes out under the index the encoder
    // returned.
    if (frame->frame_index != static_cast<std::uint64_t>(frame_nr)) {
      BOOST_LOG(error_log) << "NvENC frame index mismatch " << frame_nr << " " << frame->frame_index;
    }
    // Moves just the data vector out, so the frame's index and flags can still be read.
    auto packet = std::make_unique<packet_raw_generic>(std::move(frame->data), static_cast<std::int64_t>(frame->frame_index),
                                                       frame->idr);
    packet->after_ref_frame_invalidation = frame->after_ref_frame_invalidation;
    packet->channel_data = channel_data;
    packets->push(std::move(packet));
    return 0;
  }

}  // namespace video
