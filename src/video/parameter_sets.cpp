/*
 * Lets callers holding FFmpeg codec contexts and packets use the parameter-set functions that work
 * on plain descriptions and byte spans. The wrappers convert what they are given and call the
 * overload of the same name that takes these plain types.
 */
#include "parameter_sets.h"

namespace bitstream {

  namespace {
    std::span<const std::uint8_t> bytes_of(const AVPacket *packet) {
      // A null, dataless or empty packet becomes an empty span, so a negative size never reaches
      // the cast below.
      if (!packet || !packet->data || packet->size <= 0) {
        return {};
      }
      // The span borrows the packet's memory and must not outlive it.
      return {packet->data, static_cast<std::size_t>(packet->size)};
    }
  }  // namespace

  stream_description_t stream_description_of(const AVCodecContext *ctx) {
    stream_description_t stream;
    stream.color_primaries = ctx->color_primaries;
    stream.color_trc = ctx->color_trc;
    stream.colorspace = ctx->colorspace;
    // An unspecified range counts as limited.
    stream.full_range = ctx->color_range == AVCOL_RANGE_JPEG;
    stream.refs = ctx->refs;
    stream.width = ctx->width;
    stream.height = ctx->height;
    return stream;
  }

  bool sps_has_vui(const AVPacket *packet, codec_t codec) {
    return sps_has_vui(bytes_of(packet), codec);
  }

  unit_pair_t h264_vui_sps(const AVCodecContext *ctx, const AVPacket *packet) {
    return h264_vui_sps(stream_description_of(ctx), bytes_of(packet));
  }

  hevc_units_t hevc_vui_sps(const AVCodecContext *ctx, const AVPacket *packet) {
    return hevc_vui_sps(stream_description_of(ctx), bytes_of(packet));
  }

  std::optional<unit_pair_t> hevc_crop_sps(const AVCodecContext *ctx, const AVPacket *packet) {
    return hevc_crop_sps(stream_description_of(ctx), bytes_of(packet));
  }

}  // namespace bitstream
