#pragma once
// Parameter-set rewriting on FFmpeg's codec contexts and packets: the codec
// context says what the stream should declare, the packet holds the units.

#include "video/bitstream/parameter_set_rewrite.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace bitstream {

  stream_description_t stream_description_of(const AVCodecContext *ctx);

  bool sps_has_vui(const AVPacket *packet, codec_t codec);
  unit_pair_t h264_vui_sps(const AVCodecContext *ctx, const AVPacket *packet);
  hevc_units_t hevc_vui_sps(const AVCodecContext *ctx, const AVPacket *packet);
  std::optional<unit_pair_t> hevc_crop_sps(const AVCodecContext *ctx, const AVPacket *packet);

}  // namespace bitstream
