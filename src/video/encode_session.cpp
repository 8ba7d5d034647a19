/*
 * Runs the FFmpeg-backed session: the device fills one frame object, key-frame requests are marked
 * on that same frame, and teardown drains the encoder before anything is freed.
 */
#include "encode_session.h"

#include "foundation/logging.h"

namespace video {

  avcodec_encode_session_t::avcodec_encode_session_t(platf::av_codec_context_owner ctx,
                                                     std::unique_ptr<platf::avcodec_encode_device_t> device,
                                                     rewrite_mode_e rewrite_mode):
      device(std::move(device)), avcodec_ctx(std::move(ctx)), rewrite_mode(rewrite_mode) {}

  avcodec_encode_session_t::~avcodec_encode_session_t() {
    // Drain what the encoder still holds so it can be freed; nobody wants those packets.
    if (avcodec_ctx && avcodec_send_frame(avcodec_ctx.get(), nullptr) == 0) {
      platf::av_packet_owner scratch {av_packet_alloc()};
      // Ends on the first nonzero status, be it end of stream or an error.
      while (scratch && avcodec_receive_packet(avcodec_ctx.get(), scratch.get()) == 0) {
        av_packet_unref(scratch.get());
      }
    }
    // The context goes first, because it may still refer to frames the device supplied.
    avcodec_ctx.reset();
    device.reset();
  }

  int avcodec_encode_session_t::transfer_image(platf::img_t &img) {
    if (!device) {
      return -1;
    }
    return device->transfer_image(img);
  }

  // The mark stays on the reused frame, so each later picture would be a key frame too until
  // request_normal_frame clears it.
  void avcodec_encode_session_t::request_idr_frame() {
    if (device && device->frame) {
      device->frame->key_frame = 1;
      device->frame->pict_type = AV_PICTURE_TYPE_I;
    }
  }

  void avcodec_encode_session_t::request_normal_frame() {
    if (device && device->frame) {
      device->frame->key_frame = 0;
      device->frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
  }

  bool avcodec_encode_session_t::invalidate_ref_frame_range(std::int64_t first_frame, std::int64_t last_frame) {
    (void) first_frame;
    (void) last_frame;
    BOOST_LOG(error_log) << "Encoder doesn't support reference frame invalidation";
    return false;
  }

  // Copies the list instead of appending in place: whoever holds the earlier pointer keeps an
  // unchanged list.
  void avcodec_encode_session_t::add_replacement(replacement_t replacement) {
    auto next = std::make_shared<replacement_list_t>(*replacements);
    next->push_back(std::move(replacement));
    replacements = std::move(next);
  }

}  // namespace video
