#pragma once
// The core of an encode device that drives NVIDIA's NVENC directly: opens
// the session, configures the encoder, encodes one picture at a time and
// invalidates reference frames on request. A subclass loads the driver's
// entry points into the table below and owns the input buffer; no display
// of this platform makes such a device.

#include "foundation/logging.h"
#include "video/colorspace.h"
#include "video/config.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nvenc {

  // NVENC's result codes: 0 success, 1 to 25 its named errors.
  using nvenc_status = std::int32_t;

  // NVENC buffer formats of the platform pixel formats the device is fed with.
  enum class buffer_format_e {
    undefined,
    nv12,
    yuv420_10bit,
    ayuv,
    yuv444_10bit,
  };
  buffer_format_e buffer_format_of(int platform_pixel_format);

  // What the encoder reports it can do, asked once per set-up.
  struct encoder_caps_t {
    bool ten_bit = false;
    bool yuv444 = false;
    bool async = false;
    bool ref_pic_invalidation = false;
    bool intra_refresh = false;
    bool single_slice_intra_refresh = false;
  };

  // The picture the encoder is asked for and how it describes its colour.
  struct encoder_settings_t {
    int codec = 0;  // 0 H.264, 1 HEVC, 2 AV1
    int width = 0;
    int height = 0;
    int framerate = 0;
    std::int64_t bitrate = 0;  // bits per second
    int preset = 1;  // P1 .. P7
    int ref_frames = 1;
    bool ten_bit = false;
    bool yuv444 = false;
    bool async = false;
    bool rfi = false;
    bool intra_refresh = false;
    int transfer_characteristics = 0;
    int colour_primaries = 0;
    int matrix_coefficients = 0;
    bool full_range = false;
  };

  struct encode_picture_t {
    std::uint64_t frame_index = 0;
    bool force_idr = false;
  };

  struct locked_bitstream_t {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    bool idr = false;
  };

  // The driver's entry points as the subclass loaded them. Every call answers
  // an NVENC status; the core names the call in its error line.
  struct nvenc_functions_t {
    std::function<nvenc_status(void *&encoder)> open_encode_session;  // NvEncOpenEncodeSessionEx
    std::function<nvenc_status(void *encoder, std::vector<int> &codecs)> encode_codecs;  // NvEncGetEncodeGUIDCount/GUIDs
    std::function<nvenc_status(void *encoder, int codec, encoder_caps_t &caps)> encoder_caps;
    std::function<nvenc_status(void *encoder, const encoder_settings_t &settings)> preset_config;  // NvEncGetEncodePresetConfigEx
    std::function<nvenc_status(void *encoder, const encoder_settings_t &settings)> initialize_encoder;
    std::function<nvenc_status(void *encoder, void *&event)> register_async_event;
    std::function<nvenc_status(void *encoder, void *&bitstream)> create_bitstream_buffer;
    std::function<nvenc_status(void *encoder, void *registered, void *&mapped)> map_input_resource;
    std::function<nvenc_status(void *encoder, void *mapped, void *bitstream, const encode_picture_t &picture)> encode_picture;
    std::function<nvenc_status(void *encoder, void *bitstream, locked_bitstream_t &locked)> lock_bitstream;
    std::function<nvenc_status(void *encoder, void *bitstream)> unlock_bitstream;
    std::function<nvenc_status(void *encoder, void *mapped)> unmap_input_resource;
    std::function<nvenc_status(void *encoder, std::uint64_t frame_index)> invalidate_ref_frames;
    std::function<nvenc_status(void *encoder, void *bitstream)> destroy_bitstream_buffer;
    std::function<nvenc_status(void *encoder, void *event)> unregister_async_event;
    std::function<nvenc_status(void *encoder, void *resource)> unregister_resource;
    std::function<nvenc_status(void *encoder)> destroy_encoder;
  };

  struct nvenc_encoded_frame {
    std::uint64_t frame_index = 0;
    std::vector<std::uint8_t> data;
    bool idr = false;
    bool after_ref_frame_invalidation = false;
  };

  class nvenc_base {
  public:
    explicit nvenc_base(int device_type);
    nvenc_base(const nvenc_base &) = delete;
    nvenc_base &operator=(const nvenc_base &) = delete;
    virtual ~nvenc_base();

    bool setup_encoder(const video::config_t &config, const video::stream_colorspace_t &colorspace,
                       int platform_pixel_format);
    void teardown_encoder();

    // Empty on failure or without an encoder.
    std::optional<nvenc_encoded_frame> encode_one(std::uint64_t frame_index, bool force_idr);

    // False when the caller must ask for a key frame instead.
    bool invalidate_frame_range(std::uint64_t first_frame, std::uint64_t last_frame);

    // False for success; otherwise the status's name becomes the last error.
    bool record_status_error(nvenc_status status);
    const std::string &last_error() const { return last_error_; }

  protected:
    // Makes and registers the input buffer the encoder reads; true on success.
    virtual bool create_and_register_input_buffer() = 0;
    // Fills the input buffer from the device's current image (the device's
    // image conversion calls it).
    virtual bool update_input_buffer() = 0;
    virtual bool synchronize_input_buffer() { return true; }
    virtual bool wait_for_async_event(std::uint32_t timeout_ms) {
      (void) timeout_ms;
      return false;
    }
    // Whether the subclass overrides synchronize_input_buffer.
    virtual bool synchronizes_input() const { return false; }

    const int device_type;
    void *encoder = nullptr;
    struct {
      int width = 0;
      int height = 0;
      buffer_format_e buffer_format = buffer_format_e::undefined;
      int ref_frames_in_dpb = 0;
      bool rfi = false;
      bool async = false;
    } encoder_params;
    nvenc_functions_t functions;
    void *registered_input_buffer = nullptr;
    void *output_bitstream = nullptr;
    void *async_event_handle = nullptr;

  private:
    bool failed(const char *call, nvenc_status status);

    std::string last_error_;
    std::uint64_t last_encoded_frame_index_ = 0;
    std::uint64_t last_rfi_first_ = 0;
    std::uint64_t last_rfi_last_ = 0;
    bool rfi_pending_ = false;
    logging::min_max_avg_periodic_logger<double> frame_size_logger_;
  };

}  // namespace nvenc
