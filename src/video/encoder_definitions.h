#pragma once
// The three encoders the host knows, all reached through FFmpeg. Each record
// names the FFmpeg encoder per codec, the options a session opens it with,
// the frame formats and hardware device that feed it, and behaviour flags;
// the probe fills in the capability bits of each codec.

#include "foundation/either.h"
#include "platform/avcodec_handles.h"
#include "platform/common.h"
#include "video/config.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platf {
  class avcodec_encode_device_t;
}  // namespace platf

namespace video {

  // One FFmpeg private option. Pointer kinds read the setting when a session
  // opens; an empty optional or an empty text sets nothing.
  struct encoder_option_t {
    using value_t = std::variant<int,  // 0
                                 int *,  // 1
                                 std::optional<int> *,  // 2
                                 std::function<int()>,  // 3
                                 std::string,  // 4
                                 std::string *,  // 5
                                 std::function<std::string(const config_t &)>>;  // 6
    std::string name;
    value_t value;
  };

  // Capability bits, in bit order.
  enum class capability_e : int {
    passed = 0,  // the encoder produced a valid first frame
    ref_frames_restrict = 1,  // a limit of one reference frame is honoured
    dynamic_range = 2,  // 10-bit HDR works
    yuv444 = 3,  // 4:4:4 chroma works
    vui_parameters = 4,  // the encoder's own SPS carries the colour description
    count = 5,
  };

  std::string_view capability_name(capability_e capability);

  using capability_bits_t = std::bitset<static_cast<int>(capability_e::count)>;

  // A codec's capability bits as the last probe published them. The probe
  // replaces the whole set with one store, and a session reads it once, so a
  // session never sees a set the probe is still working on.
  class published_capabilities_t {
  public:
    published_capabilities_t() = default;
    published_capabilities_t(const published_capabilities_t &other): bits_(other.bits_.load()) {}
    published_capabilities_t &operator=(const published_capabilities_t &other) {
      bits_.store(other.bits_.load());
      return *this;
    }

    capability_bits_t load() const { return capability_bits_t {bits_.load()}; }
    void store(capability_bits_t bits) { bits_.store(bits.to_ulong()); }
    void reset() { bits_.store(0); }

  private:
    std::atomic<unsigned long> bits_ {0};
  };

  struct encoder_codec_t {
    std::vector<encoder_option_t> common_options;
    std::vector<encoder_option_t> sdr_options;
    std::vector<encoder_option_t> hdr_options;
    std::vector<encoder_option_t> sdr444_options;
    std::vector<encoder_option_t> hdr444_options;
    std::vector<encoder_option_t> fallback_options;  // empty: no second attempt
    std::string name;  // FFmpeg encoder; empty: the encoder offers no such codec
    published_capabilities_t capabilities;

    bool operator[](capability_e capability) const { return capabilities.load()[static_cast<int>(capability)]; }
    void set(capability_e capability, bool on) {
      auto bits = capabilities.load();
      bits[static_cast<int>(capability)] = on;
      capabilities.store(bits);
    }
  };

  inline bool has(const capability_bits_t &bits, capability_e capability) {
    return bits[static_cast<int>(capability)];
  }

  // What the capture side must deliver to an encoder.
  struct encoder_platform_formats_t {
    virtual ~encoder_platform_formats_t() = default;
    platf::memory_kind dev_type = platf::memory_kind::system;
    platf::pixel_format pix_fmt_8bit = platf::pixel_format::unknown;
    platf::pixel_format pix_fmt_10bit = platf::pixel_format::unknown;
    platf::pixel_format pix_fmt_yuv444_8bit = platf::pixel_format::unknown;
    platf::pixel_format pix_fmt_yuv444_10bit = platf::pixel_format::unknown;
  };

  struct encoder_platform_formats_avcodec: encoder_platform_formats_t {
    using init_buffer_function_t = std::function<util::Either<platf::av_buffer_owner, int>(platf::avcodec_encode_device_t *)>;

    encoder_platform_formats_avcodec(AVHWDeviceType avcodec_base_dev_type, AVHWDeviceType avcodec_derived_dev_type,
                                     AVPixelFormat avcodec_dev_pix_fmt, AVPixelFormat avcodec_pix_fmt_8bit,
                                     AVPixelFormat avcodec_pix_fmt_10bit, AVPixelFormat avcodec_pix_fmt_yuv444_8bit,
                                     AVPixelFormat avcodec_pix_fmt_yuv444_10bit, init_buffer_function_t init_avcodec_hardware_input_buffer);

    AVHWDeviceType avcodec_base_dev_type;
    AVHWDeviceType avcodec_derived_dev_type;
    AVPixelFormat avcodec_dev_pix_fmt;
    AVPixelFormat avcodec_pix_fmt_8bit;
    AVPixelFormat avcodec_pix_fmt_10bit;
    AVPixelFormat avcodec_pix_fmt_yuv444_8bit;
    AVPixelFormat avcodec_pix_fmt_yuv444_10bit;
    init_buffer_function_t init_avcodec_hardware_input_buffer;
  };

  // For encoders driven through NVIDIA's interface directly; no record uses it here.
  struct encoder_platform_formats_nvenc: encoder_platform_formats_t {};

  // Behaviour flags.
  enum encoder_flag_e : std::uint32_t {
    SEPARATE_CAPTURE_THREAD = 0x002,
    HEVC_AV1_ON_REQUEST = 0x004,
    BOUNDED_GOP = 0x008,
    ONE_SLICE = 0x010,
    VBR_AS_CBR = 0x020,
    UNOFFICIAL_COMPLIANCE = 0x040,
    NO_VBV_BUFFER = 0x080,
    REF_INVALIDATION = 0x100,
    REPROBE_ALWAYS = 0x200,
    YUV444_CAPABLE = 0x400,
    ASYNC_TEARDOWN = 0x800,
  };

  struct encoder_t {
    std::string_view name;
    std::unique_ptr<encoder_platform_formats_t> platform_formats;
    encoder_codec_t av1;
    encoder_codec_t hevc;
    encoder_codec_t h264;
    std::uint32_t flags = 0;

    bool has(encoder_flag_e flag) const { return (flags & flag) != 0; }
  };

  extern encoder_t nvenc;
  extern encoder_t vaapi;
  extern encoder_t software;

  // nvenc, vaapi, software.
  const std::vector<encoder_t *> &encoder_probe_order();

  // 0 H.264, 1 HEVC, 2 AV1; anything else logs and falls back to H.264.
  encoder_codec_t &codec_for_format(encoder_t &encoder, const config_t &config);

  platf::memory_kind memory_kind_of(AVHWDeviceType type);
  platf::pixel_format platform_format_of(AVPixelFormat format);

}  // namespace video
