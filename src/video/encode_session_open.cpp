/*
 * Builds a running encoder in two steps: make_encode_device picks the colour space and pixel
 * format and asks the display for a device, then create_encode_session takes ownership of that
 * device and opens the encoder on it. The device's concrete type decides between the FFmpeg path
 * and the NVENC path. On the FFmpeg path the codec context is filled and opened first, then a
 * frame is made to match it, and last the device receives that frame. Each failure is reported as
 * a null pointer, and owning pointers release what was built up to then.
 */
#include "encode_session_open.h"

#include "video/nvenc/nvenc_session.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "video/av_error.h"
#include "video/colorspace.h"
#include "video/conversion_threads.h"
#include "video/hardware_devices.h"
#include "video/software_encode_device.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <algorithm>
#include <climits>

namespace video {

  namespace {
    std::string_view color_coding_name(colorspace_e colorspace) {
      switch (colorspace) {
        case colorspace_e::rec601:
          return "SDR (Rec. 601)";
        case colorspace_e::rec709:
          return "SDR (Rec. 709)";
        case colorspace_e::bt2020sdr:
          return "SDR (Rec. 2020)";
        case colorspace_e::bt2020:
          return "HDR (Rec. 2020 + SMPTE 2084 PQ)";
      }
      return "unknown";
    }

    // Without a base device type the encoder reads its pictures from system memory.
    bool is_hardware(const encoder_platform_formats_avcodec &formats) {
      return formats.avcodec_base_dev_type != AV_HWDEVICE_TYPE_NONE;
    }

    // The format of the picture data itself; for a hardware encoder it becomes the frames pool's
    // sw_format. A depth other than 8 or 10 yields AV_PIX_FMT_NONE.
    AVPixelFormat software_format_for(const encoder_platform_formats_avcodec &formats, int bit_depth, bool yuv444) {
      if (bit_depth == 8) {
        return yuv444 ? formats.avcodec_pix_fmt_yuv444_8bit : formats.avcodec_pix_fmt_8bit;
      }
      if (bit_depth == 10) {
        return yuv444 ? formats.avcodec_pix_fmt_yuv444_10bit : formats.avcodec_pix_fmt_10bit;
      }
      return AV_PIX_FMT_NONE;
    }

    // video_format is 0 for H.264, 1 for HEVC and 2 for AV1. Only HEVC needs a separate HDR
    // profile here: its 4:4:4 profile and both AV1 profiles cover 8 and 10 bits alike.
    int profile_for(const config_t &config, bool hdr, bool yuv444) {
      switch (config.video_format) {
        case 0:
          return yuv444 ? FF_PROFILE_H264_HIGH_444_PREDICTIVE : FF_PROFILE_H264_HIGH;
        case 1:
          return yuv444 ? FF_PROFILE_HEVC_REXT : hdr ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN;
        case 2:
          return yuv444 ? FF_PROFILE_AV1_HIGH : FF_PROFILE_AV1_MAIN;
        default:
          return FF_PROFILE_UNKNOWN;
      }
    }

    // Pointer alternatives are read at the time of the call, so a changed setting reaches the next
    // session opened. An unset optional or an empty string adds no entry, which leaves the
    // encoder's own default. A name that is already present is overwritten, so lists applied later
    // win.
    void apply_options(AVDictionary **options, const std::vector<encoder_option_t> &list, const config_t &config) {
      for (auto &option : list) {
        auto name = option.name.c_str();
        std::visit([&](auto &value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, int>) {
            av_dict_set_int(options, name, value, 0);
          }
          else if constexpr (std::is_same_v<T, int *>) {
            av_dict_set_int(options, name, *value, 0);
          }
          else if constexpr (std::is_same_v<T, std::optional<int> *>) {
            if (value->has_value()) {
              av_dict_set_int(options, name, **value, 0);
            }
          }
          else if constexpr (std::is_same_v<T, std::function<int()>>) {
            av_dict_set_int(options, name, value(), 0);
          }
          else if constexpr (std::is_same_v<T, std::string>) {
            av_dict_set(options, name, value.c_str(), 0);
          }
          else if constexpr (std::is_same_v<T, std::string *>) {
            if (!value->empty()) {
              av_dict_set(options, name, value->c_str(), 0);
            }
          }
          else {
            // The one alternative left is a callable that derives the text from the stream's
            // request.
            av_dict_set(options, name, value(config).c_str(), 0);
          }
        }, option.value);
      }
    }

    // Base device, optional derived device, and the frames pool on it.
    bool attach_hardware_frames(AVCodecContext *ctx, const encoder_platform_formats_avcodec &formats,
                                platf::avcodec_encode_device_t *device, AVPixelFormat sw_format) {
      // A missing init function is treated as a failed one, so both end at the same check.
      auto base = formats.init_avcodec_hardware_input_buffer ? formats.init_avcodec_hardware_input_buffer(device) :
                                                               hw_device_result_t::failure(-1);
      if (!base) {
        return false;
      }
      platf::av_buffer_owner hw_device = std::move(base.value());
      if (formats.avcodec_derived_dev_type != AV_HWDEVICE_TYPE_NONE) {
        // The device gets to prepare itself before FFmpeg derives the second context from the
        // first.
        if (device->prepare_device_derivation(formats.avcodec_derived_dev_type) != 0) {
          return false;
        }
        AVBufferRef *derived = nullptr;
        auto status = av_hwdevice_ctx_create_derived(&derived, formats.avcodec_derived_dev_type, hw_device.get(), 0);
        if (status < 0) {
          BOOST_LOG(error_log) << "Failed to derive device context: " << av_error_text(status);
          return false;
        }
        // Drops our reference to the base device; the derived context keeps its own reference to
        // its source.
        hw_device.reset(derived);
      }

      platf::av_buffer_owner frames_ref {av_hwframe_ctx_alloc(hw_device.get())};
      if (!frames_ref) {
        return false;
      }
      // These fields have to be filled in before av_hwframe_ctx_init, which fixes the pool's
      // properties.
      auto *frames = reinterpret_cast<AVHWFramesContext *>(frames_ref->data);
      frames->format = formats.avcodec_dev_pix_fmt;
      frames->sw_format = sw_format;
      frames->width = ctx->width;
      frames->height = ctx->height;
      // Zero means that no surfaces are allocated up front. The device may still change this and
      // the other fields in prepare_frames_pool, which therefore runs after the defaults and
      // before the init.
      frames->initial_pool_size = 0;
      device->prepare_frames_pool(frames);
      if (av_hwframe_ctx_init(frames_ref.get()) < 0) {
        return false;
      }
      // The codec context takes a reference of its own, as frames_ref is released on return.
      ctx->hw_frames_ctx = av_buffer_ref(frames_ref.get());
      return ctx->hw_frames_ctx != nullptr;
    }

    // Failure here doesn't stop the session: the frame just goes out without the side data.
    void attach_hdr_metadata(AVFrame *frame, platf::display_t &display) {
      platf::hdr_metadata metadata {};
      if (!display.read_hdr_metadata(metadata)) {
        BOOST_LOG(error_log) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
        return;
      }
      // Chromaticities come in steps of 1/50000, so a white point x of 15635 becomes 0.3127. The
      // minimum luminance comes in steps of 1/10000, so 50 becomes 0.005 nits, while the maximum
      // is in whole nits.
      if (auto *mastering = av_mastering_display_metadata_create_side_data(frame)) {
        for (int i = 0; i < 3; ++i) {
          mastering->display_primaries[i][0] = av_make_q(metadata.display_primaries[i].x, 50000);
          mastering->display_primaries[i][1] = av_make_q(metadata.display_primaries[i].y, 50000);
        }
        mastering->white_point[0] = av_make_q(metadata.white_point.x, 50000);
        mastering->white_point[1] = av_make_q(metadata.white_point.y, 50000);
        mastering->min_luminance = av_make_q(metadata.min_display_luminance, 10000);
        mastering->max_luminance = av_make_q(metadata.max_display_luminance, 1);
        // A zero first primary or a zero maximum luminance is taken as unknown, and the flag then
        // tells the encoder to ignore that group.
        mastering->has_primaries = metadata.display_primaries[0].x != 0;
        mastering->has_luminance = metadata.max_display_luminance != 0;
      }
      if (metadata.max_content_light_level != 0 || metadata.max_frame_average_light_level != 0) {
        if (auto *light = av_content_light_metadata_create_side_data(frame)) {
          light->MaxCLL = metadata.max_content_light_level;
          light->MaxFALL = metadata.max_frame_average_light_level;
        }
      }
    }
  }  // namespace

  // Works in bits per second from a request in kbps: 20000 kbps under a cap of 15000 gives a
  // maximum rate of 15000000. A cap of 0 or less means no cap.
  rate_control_t rate_control_for(const encoder_t &encoder, const config_t &config, int slices) {
    rate_control_t rc;
    std::int64_t kbps = config.bitrate;
    if (config::video.max_bitrate > 0) {
      kbps = std::min<std::int64_t>(kbps, config::video.max_bitrate);
    }
    auto bps = kbps * 1000;
    rc.rc_max_rate = bps;
    if (encoder.has(VBR_AS_CBR)) {
      // One bit per second below the maximum, so that the two rates differ and the encoder runs in
      // variable mode while aiming at practically the same rate. The minimum stays unset, as equal
      // limits would make it constant again.
      rc.bit_rate = bps - 1;
    }
    else {
      rc.bit_rate = bps;
      rc.rc_min_rate = bps;
    }

    if (!encoder.has(NO_VBV_BUFFER)) {
      // A stream asking for less than one frame per second still gets a buffer.
      std::int64_t framerate = std::max(1, config.framerate);
      auto *formats = dynamic_cast<const encoder_platform_formats_avcodec *>(encoder.platform_formats.get());
      // A platform_formats of another type, such as the NVENC one, gives a null pointer here and
      // so counts as hardware.
      bool software = formats && !is_hardware(*formats);
      std::int64_t buffer = 0;
      if (software && (slices > 1 || config.video_format == 1)) {
        // At 20000000 bps and 60 frames per second the divisor is 600 / 15 = 40, so the buffer is
        // 500000 bits, one and a half times the 333333 of a single frame. At 1 frame per second 10
        // / 15 truncates to 0, and the outer max keeps that from being a division by zero.
        buffer = bps / std::max<std::int64_t>(1, (framerate * 10) / 15);
      }
      else {
        buffer = bps / framerate;
        // The setting is a percentage on top: with 50, a buffer of 333333 bits grows by 166666 to
        // 499999.
        if (encoder.name == "nvenc" && config::video.encoder_vbv_increase > 0) {
          buffer += buffer * config::video.encoder_vbv_increase / 100;
        }
      }
      // The sum is done in 64 bits and limited here, since FFmpeg's buffer size is an int.
      rc.rc_buffer_size = static_cast<int>(std::clamp<std::int64_t>(buffer, 0, INT_MAX));
    }
    return rc;
  }

  // Returns null when 4:4:4 is requested from an encoder without that flag, when the display can't
  // supply a device, or when the format record is of neither known type.
  std::unique_ptr<platf::encode_device_t> make_encode_device(platf::display_t &display, encoder_t &encoder,
                                                             const config_t &config) {
    auto colorspace = choose_stream_colorspace(config, display.hdr_active());
    auto &formats = *encoder.platform_formats;
    platf::pixel_format pix_fmt;
    if (config.chroma_sampling_type == 1) {
      if (!encoder.has(YUV444_CAPABLE)) {
        return nullptr;
      }
      pix_fmt = colorspace.bit_depth == 10 ? formats.pix_fmt_yuv444_10bit : formats.pix_fmt_yuv444_8bit;
    }
    else {
      pix_fmt = colorspace.bit_depth == 10 ? formats.pix_fmt_10bit : formats.pix_fmt_8bit;
    }

    auto &codec = codec_for_format(encoder, config);
    BOOST_LOG(info_log) << "Creating encoder " << logging::wrap_in_brackets(codec.name);
    BOOST_LOG(info_log) << "Color coding: " << color_coding_name(colorspace.colorspace);
    BOOST_LOG(info_log) << "Color depth: " << colorspace.bit_depth << "-bit";
    BOOST_LOG(info_log) << "Color range: " << (colorspace.full_range ? "JPEG" : "MPEG");

    if (dynamic_cast<encoder_platform_formats_avcodec *>(&formats)) {
      auto device = display.create_avcodec_device(pix_fmt);
      if (device) {
        // open_avcodec_session reads the colour space back from the device, so it has to be stored
        // before the device is handed on. The NVENC branch doesn't store it; create_encode_session
        // chooses it again there.
        device->colorspace = colorspace;
      }
      return device;
    }
    if (dynamic_cast<encoder_platform_formats_nvenc *>(&formats)) {
      return display.create_nvenc_device(pix_fmt);
    }
    return nullptr;
  }

  std::unique_ptr<encode_session_t> create_encode_session(platf::display_t &display, encoder_t &encoder,
                                                          const config_t &config, int width, int height,
                                                          std::unique_ptr<platf::encode_device_t> encode_device,
                                                          std::optional<capability_bits_t> capabilities) {
    if (auto *avcodec_device = dynamic_cast<platf::avcodec_encode_device_t *>(encode_device.get())) {
      // Ownership moves from the base pointer to the typed one built in the call below; without
      // the release both would delete the device.
      encode_device.release();
      return open_avcodec_session(display, encoder, config, width, height,
                                  std::unique_ptr<platf::avcodec_encode_device_t> {avcodec_device}, capabilities);
    }
    if (auto *nvenc_device = dynamic_cast<platf::nvenc_encode_device_t *>(encode_device.get())) {
      auto colorspace = choose_stream_colorspace(config, display.hdr_active());
      // The device is released only after this succeeds, so on failure encode_device still owns it
      // and destroys it on return.
      if (!nvenc_device->init_encoder(config, colorspace)) {
        return nullptr;
      }
      encode_device.release();
      return std::make_unique<nvenc_encode_session_t>(std::unique_ptr<platf::nvenc_encode_device_t> {nvenc_device});
    }
    return nullptr;
  }

  std::unique_ptr<avcodec_encode_session_t> open_avcodec_session(platf::display_t &display, encoder_t &encoder,
                                                                 const config_t &config, int width, int height,
                                                                 std::unique_ptr<platf::avcodec_encode_device_t> encode_device,
                                                                 std::optional<capability_bits_t> capabilities) {
    auto *formats = dynamic_cast<encoder_platform_formats_avcodec *>(encoder.platform_formats.get());
    if (!formats || !encode_device) {
      return nullptr;
    }
    auto &codec = codec_for_format(encoder, config);
    // One read: a probe publishing meanwhile cannot mix two sets in one session.
    const auto caps = capabilities ? *capabilities : codec.capabilities.load();
    bool hdr = config.dynamic_range != 0;
    bool yuv444 = config.chroma_sampling_type == 1;

    // The encoder probe passes a set with the bits under test switched on; otherwise these checks
    // would refuse the very sessions that are meant to find the answer.
    if (!has(caps, capability_e::passed) || !display.supports_codec(codec.name, config)) {
      BOOST_LOG(error_log) << encoder.name << ": " << codec.name << " mode not supported";
      return nullptr;
    }
    if (hdr && !has(caps, capability_e::dynamic_range)) {
      BOOST_LOG(error_log) << codec.name << ": dynamic range not supported";
      return nullptr;
    }
    if (yuv444 && !has(caps, capability_e::yuv444)) {
      BOOST_LOG(error_log) << codec.name << ": YUV 4:4:4 not supported";
      return nullptr;
    }

    auto *av_codec = avcodec_find_encoder_by_name(codec.name.c_str());
    if (!av_codec) {
      BOOST_LOG(error_log) << "Couldn't open " << logging::wrap_in_brackets(codec.name);
      return nullptr;
    }

    // Taken from the device instead of being chosen again, so that it agrees with the pixel format
    // the device was created for even if the display's HDR state has changed since.
    auto colorspace = encode_device->colorspace;
    auto sw_format = software_format_for(*formats, colorspace.bit_depth, yuv444);
    bool hardware = is_hardware(*formats);
    auto avcodec_colorspace = avcodec_colorspace_of(colorspace);

    platf::av_codec_context_owner ctx;
    // The second pass happens only after a failed open with fallback options at hand. It starts
    // from a new context, because one that failed to open can't be relied on for another try.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ctx.reset(avcodec_alloc_context3(av_codec));
      if (!ctx) {
        return nullptr;
      }
      ctx->width = config.width;
      ctx->height = config.height;
      // One tick of the time base lasts one frame.
      ctx->time_base = AVRational {1, config.framerate};
      ctx->framerate = AVRational {config.framerate, 1};
      ctx->profile = profile_for(config, hdr, yuv444);
      // B-frames refer to later pictures and would have to wait for them, which costs latency.
      ctx->max_b_frames = 0;
      // Key frames are to come on request and not on a schedule, so the interval is as long as the
      // field allows. With BOUNDED_GOP it is 32767 frames, about nine minutes at 60 frames per
      // second.
      ctx->keyint_min = INT_MAX;
      ctx->gop_size = encoder.has(BOUNDED_GOP) ? INT16_MAX : INT_MAX;
      // Zero leaves the number of reference frames to the encoder. A limit the encoder can't
      // honour is only logged, and the session opens without it.
      if (config.num_ref_frames) {
        if (has(caps, capability_e::ref_frames_restrict)) {
          ctx->refs = config.num_ref_frames;
        }
        else {
          BOOST_LOG(warning_log) << "Client requested reference frame limit, but encoder doesn't support it!";
        }
      }
      ctx->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
      ctx->flags2 |= AV_CODEC_FLAG2_FAST;
      ctx->color_primaries = avcodec_colorspace.primaries;
      ctx->color_trc = avcodec_colorspace.transfer_function;
      ctx->colorspace = avcodec_colorspace.matrix;
      ctx->color_range = avcodec_colorspace.range;
      ctx->sw_pix_fmt = sw_format;

      if (hardware) {
        ctx->pix_fmt = formats->avcodec_dev_pix_fmt;
        // Uses the width and height already set on the context, and has to attach the pool before
        // avcodec_open2 runs.
        if (!attach_hardware_frames(ctx.get(), *formats, encode_device.get(), sw_format)) {
          return nullptr;
        }
        ctx->slices = config.slices_per_frame;
      }
      else {
        ctx->pix_fmt = sw_format;
        // Threads follow slices below, so a software encoder gets at least min_threads slices: a
        // request for 1 with min_threads at 2 gives 2 slices on 2 threads.
        ctx->slices = std::max(config.slices_per_frame, config::video.min_threads);
      }
      // Comes after both branches so that it overrides the request and min_threads alike.
      if (encoder.has(ONE_SLICE)) {
        ctx->slices = 1;
      }
      // Slice threads share one picture; frame threading would hold back several pictures and add
      // delay.
      ctx->thread_type = FF_THREAD_SLICE;
      ctx->thread_count = ctx->slices;

      AVDictionary *raw_options = nullptr;
      // From general to specific, since a later entry replaces an earlier one of the same name:
      // common, then dynamic range, then 4:4:4, then the fallback.
      apply_options(&raw_options, codec.common_options, config);
      apply_options(&raw_options, hdr ? codec.hdr_options : codec.sdr_options, config);
      if (yuv444) {
        apply_options(&raw_options, hdr ? codec.hdr444_options : codec.sdr444_options, config);
      }
      if (attempt == 1) {
        apply_options(&raw_options, codec.fallback_options, config);
      }
      // Holds the address of raw_options and not the dictionary, because avcodec_open2 replaces
      // the pointer with the entries it didn't use. What is left is freed on break, continue and
      // return alike.
      std::unique_ptr<AVDictionary *, void (*)(AVDictionary **)> options {&raw_options, av_dict_free};

      // Needs the final slice count, as it affects the buffer size of a software encoder.
      auto rc = rate_control_for(encoder, config, ctx->slices);
      BOOST_LOG(info_log) << "Streaming bitrate is " << rc.rc_max_rate;
      ctx->rc_max_rate = rc.rc_max_rate;
      ctx->bit_rate = rc.bit_rate;
      if (rc.rc_min_rate) {
        ctx->rc_min_rate = rc.rc_min_rate;
      }
      if (encoder.has(UNOFFICIAL_COMPLIANCE)) {
        ctx->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
      }
      if (rc.rc_buffer_size) {
        ctx->rc_buffer_size = *rc.rc_buffer_size;
      }

      // The device has the last word on the context and options before the open.
      encode_device->tune_codec_options(ctx.get(), &raw_options);
      auto status = avcodec_open2(ctx.get(), av_codec, &raw_options);
      if (status == 0) {
        break;
      }
      if (attempt == 0 && !codec.fallback_options.empty()) {
        BOOST_LOG(info_log) << "Retrying with fallback configuration options for " << logging::wrap_in_brackets(codec.name)
                            << " after error: " << av_error_text(status);
        continue;
      }
      BOOST_LOG(error_log) << "Could not open codec " << logging::wrap_in_brackets(codec.name) << ": " << av_error_text(status);
      return nullptr;
    }

    platf::av_frame_owner frame {av_frame_alloc()};
    if (!frame) {
      return nullptr;
    }
    // Copied from the opened context, so the frame carries the format, size and colour description
    // the encoder was opened with.
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->color_range = ctx->color_range;
    frame->color_primaries = ctx->color_primaries;
    frame->color_trc = ctx->color_trc;
    frame->colorspace = ctx->colorspace;
    frame->chroma_location = ctx->chroma_sample_location;

    // Goes by the chosen colour space and not by the request's dynamic_range. The side data has to
    // be attached while the frame is still ours.
    if (is_hdr_colorspace(colorspace)) {
      attach_hdr_metadata(frame.get(), display);
    }

    // A device without data does no conversion of its own, so a software converter takes its
    // place, for hardware encoders too. The assignment at the end of this block destroys the
    // device that was passed in.
    if (!encode_device->data) {
      auto software_device = std::make_unique<avcodec_software_encode_device_t>();
      software_device->colorspace = colorspace;
      // At least as many threads as the encoder's slices: with fewer, where
      // the next image is converted while the encoder encodes, frames came
      // no sooner and the latency rose. Taking turns with a software
      // encoder, the conversion borrows its idle threads as well.
      auto threads = std::max(ctx->thread_count, config::video.min_threads);
      if (!hardware) {
        auto plan = plan_conversion(threads, machine_cores());
        software_device->convert_ahead = plan.ahead;
        threads = plan.threads;
      }
      // Scales from the display's size to the frame's size, which is the requested one.
      if (software_device->init_scaler(width, height, frame.get(), sw_format, hardware, threads) != 0) {
        return nullptr;
      }
      encode_device = std::move(software_device);
    }

    // The device owns the frame from here on, also when it refuses it.
    if (encode_device->set_frame(frame.release(), ctx->hw_frames_ctx) != 0) {
      return nullptr;
    }
    encode_device->update_colorspace();

    // An encoder whose parameter sets lack the VUI gets them rewritten: the SPS for H.264, the VPS
    // and SPS for HEVC. AV1 has no such sets and stays at none.
    auto mode = rewrite_mode_e::none;
    if (!has(caps, capability_e::vui_parameters)) {
      if (config.video_format == 0) {
        mode = rewrite_mode_e::h264_sps;
      }
      else if (config.video_format == 1) {
        mode = rewrite_mode_e::hevc_vps_sps;
      }
    }
    return std::make_unique<avcodec_encode_session_t>(std::move(ctx), std::move(encode_device), mode);
  }

}  // namespace video
