// What a VA driver can encode, and the profile, entry point and rate control
// a VAAPI encoder is opened with.

#include "graphics_va.h"
#include "neighbours.h"

#include "foundation/config.h"
#include "foundation/logging.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <va/va_drm.h>

#include <algorithm>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace va {

  namespace {
    std::optional<std::vector<VAEntrypoint>> entrypoints_of(VADisplay display, VAProfile profile, VAStatus &status) {
      std::vector<VAEntrypoint> entrypoints(static_cast<std::size_t>(std::max(calls.max_num_entrypoints(display), 0)));
      int count = 0;
      status = calls.query_config_entrypoints(display, profile, entrypoints.data(), &count);
      if (status != VA_STATUS_SUCCESS) {
        return std::nullopt;
      }
      entrypoints.resize(static_cast<std::size_t>(std::clamp<int>(count, 0, static_cast<int>(entrypoints.size()))));
      return entrypoints;
    }

    bool holds(const std::vector<VAEntrypoint> &list, VAEntrypoint entrypoint) {
      return std::find(list.begin(), list.end(), entrypoint) != list.end();
    }

    // The VA profile an FFmpeg codec and profile are encoded with.
    std::optional<VAProfile> va_profile_for(const AVCodecContext *ctx) {
      const auto *software = av_pix_fmt_desc_get(ctx->sw_pix_fmt);
      int depth = software ? software->comp[0].depth : 0;
      switch (ctx->codec_id) {
        case AV_CODEC_ID_H264:
          return VAProfileH264High;
        case AV_CODEC_ID_HEVC:
          switch (ctx->profile) {
            case FF_PROFILE_HEVC_MAIN:
              return VAProfileHEVCMain;
            case FF_PROFILE_HEVC_MAIN_10:
              return VAProfileHEVCMain10;
            case FF_PROFILE_HEVC_REXT:
              if (depth == 8) {
                return VAProfileHEVCMain444;
              }
              if (depth == 10) {
                return VAProfileHEVCMain444_10;
              }
              return std::nullopt;
          }
          return std::nullopt;
        case AV_CODEC_ID_AV1:
          switch (ctx->profile) {
            case FF_PROFILE_AV1_MAIN:
              return VAProfileAV1Profile0;
            case FF_PROFILE_AV1_HIGH:
              return VAProfileAV1Profile1;
          }
          return std::nullopt;
        default:
          return std::nullopt;
      }
    }

    std::uint32_t config_attribute(VADisplay display, VAProfile profile, VAEntrypoint entrypoint,
                                   VAConfigAttribType type, std::uint32_t on_failure) {
      VAConfigAttrib attribute {type, 0};
      if (calls.get_config_attributes(display, profile, entrypoint, &attribute, 1) != VA_STATUS_SUCCESS) {
        return on_failure;
      }
      return attribute.value;
    }
  }  // namespace

  bool profile_supports_encoding(VADisplay display, VAProfile profile) {
    VAStatus status = VA_STATUS_SUCCESS;
    auto entrypoints = entrypoints_of(display, profile, status);
    if (!entrypoints) {
      BOOST_LOG(error_log) << "Couldn't query entrypoints: " << calls.error_str(status);
      return false;
    }
    return holds(*entrypoints, VAEntrypointEncSlice) || holds(*entrypoints, VAEntrypointEncSliceLP);
  }

  VAEntrypoint va_t::select_encode_entrypoint(VAProfile profile) {
    VAStatus status = VA_STATUS_SUCCESS;
    auto entrypoints = entrypoints_of(va_display, profile, status);
    if (!entrypoints) {
      BOOST_LOG(error_log) << "Failed to query VA entrypoints: " << calls.error_str(status);
      return static_cast<VAEntrypoint>(0);
    }
    for (auto preferred : {VAEntrypointEncSliceLP, VAEntrypointEncSlice, VAEntrypointEncPicture}) {
      if (holds(*entrypoints, preferred)) {
        return preferred;
      }
    }
    return static_cast<VAEntrypoint>(0);
  }

  bool va_t::profile_supported(VAProfile profile) {
    std::vector<VAProfile> profiles(static_cast<std::size_t>(std::max(calls.max_num_profiles(va_display), 0)));
    int count = 0;
    auto status = calls.query_config_profiles(va_display, profiles.data(), &count);
    if (status != VA_STATUS_SUCCESS) {
      BOOST_LOG(error_log) << "Failed to query VA profiles: " << calls.error_str(status);
      return false;
    }
    profiles.resize(static_cast<std::size_t>(std::clamp<int>(count, 0, static_cast<int>(profiles.size()))));
    return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
  }

  void va_t::tune_codec_options(AVCodecContext *ctx, AVDictionary **options) {
    auto profile = va_profile_for(ctx);
    if (!profile) {
      BOOST_LOG(error_log) << "Unknown encoder profile: " << ctx->profile;
      return;
    }
    if (!profile_supported(*profile)) {
      return;
    }
    auto entrypoint = select_encode_entrypoint(*profile);
    if (entrypoint == 0) {
      return;
    }

    const char *vendor_text = calls.query_vendor_string(va_display);
    std::string_view vendor = vendor_text ? vendor_text : "";

    if (entrypoint == VAEntrypointEncSliceLP) {
      BOOST_LOG(info_log) << "Using LP encoding mode";
      av_dict_set_int(options, "low_power", 1, 0);
    }
    else {
      BOOST_LOG(info_log) << "Using normal encoding mode";
    }

    auto rate_control = config_attribute(va_display, *profile, entrypoint, VAConfigAttribRateControl, 0);
    auto max_slices = config_attribute(va_display, *profile, entrypoint, VAConfigAttribEncMaxSlices, 1);
    if (max_slices < static_cast<std::uint32_t>(ctx->slices)) {
      BOOST_LOG(info_log) << "Limiting slice count to encoder maximum: " << max_slices;
      ctx->slices = static_cast<int>(max_slices);
    }

    bool one_frame_buffer = config::video.vaapi_strict_rc_buffer || vendor.find("Intel") != std::string_view::npos ||
                            ctx->codec_id == AV_CODEC_ID_AV1;
    if (one_frame_buffer) {
      // The bits of one frame. Without a frame rate there is no frame to size
      // the buffer by, and FFmpeg's own size stays.
      if (ctx->framerate.num > 0) {
        auto bits = static_cast<std::int64_t>(ctx->bit_rate) * ctx->framerate.den / ctx->framerate.num;
        ctx->rc_buffer_size = static_cast<int>(static_cast<std::int32_t>(bits));
      }
      if (rate_control & VA_RC_VBR) {
        BOOST_LOG(info_log) << "Using VBR with single frame VBV size";
        av_dict_set(options, "rc_mode", "VBR", 0);
        return;
      }
      if (rate_control & VA_RC_CBR) {
        BOOST_LOG(info_log) << "Using CBR with single frame VBV size";
        av_dict_set(options, "rc_mode", "CBR", 0);
        return;
      }
      BOOST_LOG(warning_log) << "Using CQP with single frame VBV size";
    }
    else if (rate_control & (VA_RC_VBR | VA_RC_CBR)) {
      BOOST_LOG(info_log) << "Using default rate control";
      return;
    }
    else {
      BOOST_LOG(warning_log) << "Using CQP rate control";
    }
    av_dict_set_int(options, "qp", config::video.qp, 0);
  }

  bool render_node_supports_encoding(int fd) {
    auto display = calls.get_display_drm(fd);
    if (!display) {
      char target[1024] {};
      auto link = std::string {"/proc/self/fd/"} + std::to_string(fd);
      auto length = ::readlink(link.c_str(), target, sizeof(target) - 1);
      BOOST_LOG(error_log) << "Couldn't open a va display from DRM with device: "
                           << (length > 0 ? std::string_view {target, static_cast<std::size_t>(length)} : link);
      return false;
    }

    bool supported = false;
    int major = 0;
    int minor = 0;
    if (auto status = calls.initialize(display, &major, &minor); status != VA_STATUS_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't initialize va display: " << calls.error_str(status);
    }
    else {
      auto hevc_mode = platf::active_hevc_mode();
      supported = profile_supports_encoding(display, VAProfileH264Main) &&
                  (hevc_mode <= 1 || profile_supports_encoding(display, VAProfileHEVCMain)) &&
                  (hevc_mode <= 2 || profile_supports_encoding(display, VAProfileHEVCMain10));
    }
    calls.terminate(display);
    return supported;
  }

}  // namespace va
