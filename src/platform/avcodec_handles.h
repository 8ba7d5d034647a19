#pragma once
// Owning handles on FFmpeg objects, released with FFmpeg's own free functions.

#include "foundation/uniq_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace platf {

  namespace detail {
    inline void free_frame(AVFrame *frame) {
      av_frame_free(&frame);
    }
    inline void free_buffer(AVBufferRef *buffer) {
      av_buffer_unref(&buffer);
    }
    inline void free_packet(AVPacket *packet) {
      av_packet_free(&packet);
    }
    inline void free_codec_context(AVCodecContext *ctx) {
      avcodec_free_context(&ctx);
    }
  }  // namespace detail

  using av_frame_owner = util::safe_ptr<AVFrame, detail::free_frame>;
  using av_buffer_owner = util::safe_ptr<AVBufferRef, detail::free_buffer>;
  using av_packet_owner = util::safe_ptr<AVPacket, detail::free_packet>;
  using av_codec_context_owner = util::safe_ptr<AVCodecContext, detail::free_codec_context>;

}  // namespace platf
