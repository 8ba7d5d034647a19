/*
 * Builds the records of the three encoders during static initialisation and translates FFmpeg's
 * device and pixel format constants into the platform's. Each make function fills one encoder_t,
 * and the constructor of its platform formats derives the capture side's view through two lookup
 * tables. The probe walks the records through the pointers of encoder_probe_order, and
 * codec_for_format picks the codec record for a stream configuration. User settings enter the
 * options as pointers into config::video, so a record need not be rebuilt when a setting changes.
 */
#include "encoder_definitions.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "video/hardware_devices.h"

namespace video {

  namespace {
    using option = encoder_option_t;

    std::vector<option> nvenc_common_options(bool h264) {
      // With "delay" 0 and "zerolatency" 1 the encoder holds no frames back for reordering, and
      // "forced-idr" 1 turns a forced key frame into an IDR frame, from which a decoder can start
      // afresh.
      std::vector<option> options {
        {"delay", 0},
        {"forced-idr", 1},
        {"zerolatency", 1},
        {"surfaces", 1},
        {"cbr_padding", 0},
        {"preset", &config::video.encoder_nvenc_preset},
        {"tune", 3},  // ull
        {"rc", 2},  // cbr
      };
      // H.264 alone lets the entropy coder be chosen, CABAC or CAVLC; hevc_nvenc and av1_nvenc
      // have no such option.
      if (h264) {
        options.push_back({"coder", &config::video.encoder_h264_coder});
      }
      options.push_back({"multipass", &config::video.encoder_nvenc_multipass});
      options.push_back({"aq", &config::video.encoder_spatial_aq});
      return options;
    }

    encoder_t make_nvenc() {
      encoder_t e;
      e.name = "nvenc";
      // The two trailing AV_PIX_FMT_NONE values mean no 4:4:4 input: platform_format_of finds no
      // entry for them, so the platform fields become unknown.
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
        AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12, AV_PIX_FMT_P010,
        AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, create_cuda_hw_device);
      // AV1 gets no profile per dynamic range, as its Main profile covers both 8-bit and 10-bit
      // 4:2:0.
      e.av1.common_options = nvenc_common_options(false);
      e.av1.name = "av1_nvenc";
      e.hevc.common_options = nvenc_common_options(false);
      e.hevc.sdr_options = {{"profile", 0}};  // main
      e.hevc.hdr_options = {{"profile", 1}};  // main10
      e.hevc.name = "hevc_nvenc";
      e.h264.common_options = nvenc_common_options(true);
      e.h264.sdr_options = {{"profile", 2}};  // high
      e.h264.name = "h264_nvenc";
      e.flags = SEPARATE_CAPTURE_THREAD;
      return e;
    }

    encoder_t make_vaapi() {
      encoder_t e;
      e.name = "vaapi";
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
        AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_P010,
        AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, create_vaapi_hw_device);
      // An "async_depth" of 1 allows one frame in flight, which keeps latency down at the cost of
      // throughput. "idr_interval" counts the intra frames between IDR frames, so INT32_MAX in
      // practice rules out periodic ones.
      e.av1.common_options = {{"async_depth", 1}, {"idr_interval", INT32_MAX}};
      e.av1.name = "av1_vaapi";
      e.hevc.common_options = {{"async_depth", 1}, {"sei", 0}, {"idr_interval", INT32_MAX}};
      e.hevc.name = "hevc_vaapi";
      e.h264.common_options = {{"async_depth", 1}, {"sei", 0}, {"idr_interval", INT32_MAX}};
      e.h264.name = "h264_vaapi";
      e.flags = SEPARATE_CAPTURE_THREAD | BOUNDED_GOP | NO_VBV_BUFFER;
      return e;
    }

    encoder_t make_software() {
      encoder_t e;
      e.name = "software";
      // Frames stay in system memory: AV_HWDEVICE_TYPE_NONE maps to memory_kind::system. The
      // nullptr leaves an empty std::function, which must be tested before use, since calling it
      // throws std::bad_function_call.
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(
        AV_HWDEVICE_TYPE_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10,
        AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10, nullptr);
      // No FFmpeg name: SVT-AV1 is not offered, its options only wait for one.
      e.av1.common_options = {
        {"svtav1-params", std::string {"keyint=-1:pred-struct=1:force-key-frames=1:mbr=0"}},
        {"preset", &config::video.svtav1_preset},
      };
      // In x265 "keyint=-1" means an infinite GOP, so no key frames come at a fixed interval, and
      // "info=0" leaves out the SEI message that describes the encoder's settings.
      e.hevc.common_options = {
        {"forced-idr", 1},
        {"x265-params", std::string {"info=0:keyint=-1"}},
        {"preset", &config::video.sw_preset},
        {"tune", &config::video.sw_tune},
      };
      e.hevc.name = "libx265";
      e.h264.common_options = {
        {"preset", &config::video.sw_preset},
        {"tune", &config::video.sw_tune},
      };
      e.h264.name = "libx264";
      // REPROBE_ALWAYS keeps find_working_encoder from settling on software: the next probe starts
      // over and can find a hardware encoder that has become usable since.
      e.flags = SEPARATE_CAPTURE_THREAD | HEVC_AV1_ON_REQUEST | REPROBE_ALWAYS | YUV444_CAPABLE;
      return e;
    }

    struct device_kind_entry {
      AVHWDeviceType type;
      platf::memory_kind kind;
    };
    constexpr device_kind_entry memory_kinds[] {
      {AV_HWDEVICE_TYPE_NONE, platf::memory_kind::system},
      {AV_HWDEVICE_TYPE_VDPAU, platf::memory_kind::unknown},
      {AV_HWDEVICE_TYPE_CUDA, platf::memory_kind::cuda},
      {AV_HWDEVICE_TYPE_VAAPI, platf::memory_kind::vaapi},
      {AV_HWDEVICE_TYPE_DXVA2, platf::memory_kind::unknown},
      {AV_HWDEVICE_TYPE_QSV, platf::memory_kind::unknown},
      {AV_HWDEVICE_TYPE_VIDEOTOOLBOX, platf::memory_kind::videotoolbox},
      {AV_HWDEVICE_TYPE_D3D11VA, platf::memory_kind::dxgi},
    };

    // FFmpeg 5.1 has no VUYX or XV30 formats, so "ayuv" and "y410" never come from here.
    struct pixel_format_entry {
      AVPixelFormat format;
      platf::pixel_format platform;
    };
    constexpr pixel_format_entry pixel_formats[] {
      {AV_PIX_FMT_YUV420P, platf::pixel_format::yuv420p},
      {AV_PIX_FMT_YUV420P10, platf::pixel_format::yuv420p10},
      {AV_PIX_FMT_NV12, platf::pixel_format::nv12},
      {AV_PIX_FMT_P010, platf::pixel_format::p010},
    };

    // Indexed by bit number, so the order must follow capability_e: yuv444 is 3 and reads
    // "YUV444". A new capability needs its name here too, since capability_name checks the index
    // against count and not against the length of this array.
    constexpr std::string_view capability_names[] {
      "PASSED", "REF_FRAMES_RESTRICT", "DYNAMIC_RANGE", "YUV444", "VUI_PARAMETERS",
    };
  }  // namespace

  platf::memory_kind memory_kind_of(AVHWDeviceType type) {
    for (auto &entry : memory_kinds) {
      if (entry.type == type) {
        return entry.kind;
      }
    }
    return platf::memory_kind::unknown;
  }

  platf::pixel_format platform_format_of(AVPixelFormat format) {
    for (auto &entry : pixel_formats) {
      if (entry.format == format) {
        return entry.platform;
      }
    }
    return platf::pixel_format::unknown;
  }

  std::string_view capability_name(capability_e capability) {
    auto index = static_cast<int>(capability);
    return index >= 0 && index < static_cast<int>(capability_e::count) ? capability_names[index] : std::string_view {};
  }

  encoder_platform_formats_avcodec::encoder_platform_formats_avcodec(
    AVHWDeviceType avcodec_base_dev_type, AVHWDeviceType avcodec_derived_dev_type, AVPixelFormat avcodec_dev_pix_fmt,
    AVPixelFormat avcodec_pix_fmt_8bit, AVPixelFormat avcodec_pix_fmt_10bit, AVPixelFormat avcodec_pix_fmt_yuv444_8bit,
    AVPixelFormat avcodec_pix_fmt_yuv444_10bit, init_buffer_function_t init_avcodec_hardware_input_buffer):
      avcodec_base_dev_type(avcodec_base_dev_type),
      avcodec_derived_dev_type(avcodec_derived_dev_type),
      avcodec_dev_pix_fmt(avcodec_dev_pix_fmt),
      avcodec_pix_fmt_8bit(avcodec_pix_fmt_8bit),
      avcodec_pix_fmt_10bit(avcodec_pix_fmt_10bit),
      avcodec_pix_fmt_yuv444_8bit(avcodec_pix_fmt_yuv444_8bit),
      avcodec_pix_fmt_yuv444_10bit(avcodec_pix_fmt_yuv444_10bit),
      init_avcodec_hardware_input_buffer(std::move(init_avcodec_hardware_input_buffer)) {
    // These fields belong to the base class, so they cannot stand in the initialiser list. The
    // device kind follows from the base type; the derived type plays no part in it.
    dev_type = memory_kind_of(avcodec_base_dev_type);
    pix_fmt_8bit = platform_format_of(avcodec_pix_fmt_8bit);
    pix_fmt_10bit = platform_format_of(avcodec_pix_fmt_10bit);
    pix_fmt_yuv444_8bit = platform_format_of(avcodec_pix_fmt_yuv444_8bit);
    pix_fmt_yuv444_10bit = platform_format_of(avcodec_pix_fmt_yuv444_10bit);
  }

  // The probe compares and publishes encoders by address, which works because these objects keep
  // theirs for the life of the program.
  encoder_t nvenc = make_nvenc();
  encoder_t vaapi = make_vaapi();
  encoder_t software = make_software();

  const std::vector<encoder_t *> &encoder_probe_order() {
    // Software comes last, so a working hardware encoder is preferred to it.
    static const std::vector<encoder_t *> order {&nvenc, &vaapi, &software};
    return order;
  }

  // The reference leads into the encoder's own record, so capability bits stored through it are
  // seen by everyone who uses that encoder.
  encoder_codec_t &codec_for_format(encoder_t &encoder, const config_t &config) {
    switch (config.video_format) {
      case 0:
        return encoder.h264;
      case 1:
        return encoder.hevc;
      case 2:
        return encoder.av1;
      default:
        BOOST_LOG(error_log) << "Unknown video format " << config.video_format << ", falling back to H.264";
        return encoder.h264;
    }
  }

}  // namespace video
