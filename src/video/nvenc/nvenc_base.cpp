/*
 * Runs one NVENC session through a table of driver calls. setup_encoder checks the request against
 * the GPU's capabilities and creates the buffers, encode_one turns the registered input buffer
 * into a bitstream copy, and teardown_encoder releases it all. A non-null encoder handle marks an
 * open session. encode_one also records the last frame index, which invalidate_frame_range uses to
 * decide how far a loss reaches.
 */
#include "nvenc_base.h"

#include "foundation/config.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace nvenc {

  namespace {
    // Looked up with status - 1, so the order must follow the numeric codes: status 22 reads entry
    // 21, NV_ENC_ERR_UNIMPLEMENTED.
    constexpr std::string_view status_names[] {
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    };

    // Indexed by video format. The trailing space separates the name from the preset in the log,
    // as in "HEVC P4".
    constexpr const char *codec_names[] {"H.264 ", "HEVC ", "AV1 "};

    // The client gives none: enough references for invalidation to pay off.
    constexpr int default_ref_frames = 5;
    constexpr std::uint32_t async_wait_ms = 100;

    // Transfer, primaries and matrix per stream colour space.
    struct colour_description_t {
      int transfer;
      int primaries_and_matrix;
    };
    // Indexed by the numeric value of the stream's colorspace, so the order must match that
    // enumeration. {14, 9} gives transfer 14 and uses 9 for both primaries and matrix.
    constexpr colour_description_t colour_descriptions[] {{6, 6}, {1, 1}, {14, 9}, {16, 9}};

    // A missing entry point fails like the driver lacking the call.
    template <class F, class... Args>
    nvenc_status call(const F &function, Args &&...args) {
      return function ? function(std::forward<Args>(args)...) : 22;  // NV_ENC_ERR_UNIMPLEMENTED
    }
  }  // namespace

  buffer_format_e buffer_format_of(int platform_pixel_format) {
    switch (platform_pixel_format) {
      case 2:
        return buffer_format_e::nv12;
      case 3:
        return buffer_format_e::yuv420_10bit;
      case 4:
        return buffer_format_e::ayuv;
      case 5:
        return buffer_format_e::yuv444_10bit;
      default:
        return buffer_format_e::undefined;
    }
  }

  // The remembered invalidation range starts out empty, with first at the maximum and last at 0,
  // so an ordinary first request isn't taken for one already done.
  nvenc_base::nvenc_base(int device_type):
      device_type(device_type),
      last_rfi_first_(std::numeric_limits<std::uint64_t>::max()),
      frame_size_logger_(debug_log, "NvEnc: encoded frame sizes in kB", "", std::chrono::seconds(20),
                         config::host.min_log_level <= 1) {}

  nvenc_base::~nvenc_base() = default;

  // True means error, which lets callers chain checks with ||. Success leaves the previous error
  // text in place, and a code outside the table is stored as its number, so 30 becomes "30".
  bool nvenc_base::record_status_error(nvenc_status status) {
    if (status == 0) {
      return false;
    }
    if (status >= 1 && status <= static_cast<nvenc_status>(std::size(status_names))) {
      last_error_ = status_names[status - 1];
    }
    else {
      last_error_ = std::to_string(status);
    }
    return true;
  }

  bool nvenc_base::failed(const char *call, nvenc_status status) {
    if (!record_status_error(status)) {
      return false;
    }
    BOOST_LOG(error_log) << "NvEnc: " << call << "() failed: " << last_error_;
    return true;
  }

  bool nvenc_base::setup_encoder(const video::config_t &config, const video::stream_colorspace_t &colorspace,
                                 int platform_pixel_format) {
    // An open session is kept as it is and the new configuration is not applied; call
    // teardown_encoder first to change settings.
    if (encoder) {
      return true;
    }
    if (failed("NvEncOpenEncodeSessionEx", call(functions.open_encode_session, encoder))) {
      // Without this a handle written by a failed open would count as a live session in the other
      // methods.
      encoder = nullptr;
      return false;
    }
    // From here on the session is open, so each failure must close it. teardown_encoder copes with
    // a half-finished set-up because it skips handles that are still null.
    auto fail = [this] {
      teardown_encoder();
      return false;
    };

    // The format later indexes codec_names, so it must be 0 to 2.
    if (config.video_format < 0 || config.video_format > 2) {
      BOOST_LOG(error_log) << "NvEnc: unknown video format " << config.video_format;
      return fail();
    }
    std::vector<int> codecs;
    if (failed("NvEncGetEncodeGUIDs", call(functions.encode_codecs, encoder, codecs))) {
      return fail();
    }
    if (std::find(codecs.begin(), codecs.end(), config.video_format) == codecs.end()) {
      BOOST_LOG(error_log) << "NvEnc: encoding format is not supported by the gpu";
      return fail();
    }

    encoder_caps_t caps;
    if (failed("NvEncGetEncodeCaps", call(functions.encoder_caps, encoder, config.video_format, caps))) {
      return fail();
    }

    encoder_settings_t settings;
    settings.codec = config.video_format;
    settings.width = config.width;
    settings.height = config.height;
    settings.framerate = config.framerate;
    // Widened before multiplying, so the product is formed in 64 bits: 20000 becomes 20000000 bits
    // per second.
    settings.bitrate = static_cast<std::int64_t>(config.bitrate) * 1000;
    settings.preset = std::clamp(config::video.nvenc_preset, 1, 7);
    settings.ten_bit = colorspace.bit_depth == 10;
    settings.yuv444 = config.chroma_sampling_type == 1;
    settings.intra_refresh = config.enable_intra_refresh != 0;
    auto index = std::clamp(static_cast<int>(colorspace.colorspace), 0, 3);
    settings.transfer_characteristics = colour_descriptions[index].transfer;
    settings.colour_primaries = colour_descriptions[index].primaries_and_matrix;
    settings.matrix_coefficients = colour_descriptions[index].primaries_and_matrix;
    settings.full_range = colorspace.full_range;

    // Capabilities are compared before the encoder is initialized, so the log names the missing
    // feature instead of a general driver error.
    if (settings.ten_bit && !caps.ten_bit) {
      BOOST_LOG(error_log) << "NvEnc: gpu doesn't support 10-bit encode";
      return fail();
    }
    if (settings.yuv444 && !caps.yuv444) {
      BOOST_LOG(error_log) << "NvEnc: gpu doesn't support YUV444 encode";
      return fail();
    }
    // This class reads the async flag but doesn't set it, so a subclass that wants async encoding
    // must set it before set-up.
    settings.async = encoder_params.async;
    if (settings.async && !caps.async) {
      BOOST_LOG(error_log) << "NvEnc: gpu doesn't support async encode";
      return fail();
    }
    if (settings.intra_refresh) {
      if (!caps.intra_refresh) {
        BOOST_LOG(error_log) << "NvEnc: Client asked for intra-refresh but the encoder does not support intra-refresh";
        return fail();
      }
      // With one slice per frame, or none specified, the refresh has to work inside a single
      // slice, which is a separate capability.
      if (config.slices_per_frame <= 1 && !caps.single_slice_intra_refresh) {
        BOOST_LOG(error_log) << "NvEnc: Single Slice Intra Refresh not supported";
        return fail();
      }
    }

    int requested_refs = config.num_ref_frames > 0 ? config.num_ref_frames : default_ref_frames;
    settings.rfi = caps.ref_pic_invalidation;
    // Without invalidation support a single reference is used, whatever the client asked for. With
    // it, a request for 0 gives 5 and a request for 3 gives 3.
    settings.ref_frames = settings.rfi ? requested_refs : 1;

    if (failed("NvEncGetEncodePresetConfigEx", call(functions.preset_config, encoder, settings)) ||
        failed("NvEncInitializeEncoder", call(functions.initialize_encoder, encoder, settings))) {
      return fail();
    }
    if (settings.async && failed("NvEncRegisterAsyncEvent", call(functions.register_async_event, encoder, async_event_handle))) {
      return fail();
    }
    if (failed("NvEncCreateBitstreamBuffer", call(functions.create_bitstream_buffer, encoder, output_bitstream))) {
      return fail();
    }

    // Stored before the input buffer is made so that the subclass can read the size and format in
    // create_and_register_input_buffer. The reference count and rfi flag are used later by
    // invalidate_frame_range.
    encoder_params.width = config.width;
    encoder_params.height = config.height;
    encoder_params.buffer_format = buffer_format_of(platform_pixel_format);
    encoder_params.ref_frames_in_dpb = settings.ref_frames;
    encoder_params.rfi = settings.rfi;
    if (!create_and_register_input_buffer()) {
      return fail();
    }

    std::string features;
    if (settings.ten_bit) {
      features += " 10-bit";
    }
    if (settings.yuv444) {
      features += " yuv444";
    }
    if (settings.async) {
      features += " async";
    }
    if (settings.rfi) {
      features += " rfi";
    }
    if (config::video.nvenc_spatial_aq) {
      features += " spatial-aq";
    }
    if (config::video.encoder_nvenc_multipass != 0) {
      features += " two-pass";
    }
    if (config::video.nvenc_vbv_increase > 0) {
      features += " vbv+" + std::to_string(config::video.nvenc_vbv_increase);
    }
    BOOST_LOG(info_log) << "NvEnc: created encoder " << codec_names[settings.codec] << "P" << settings.preset << features;
    return true;
  }

  // The buffer, event and input registration are released while the session is still open, because
  // their calls need its handle; the session goes last. Clearing each handle makes a second call
  // harmless and lets setup_encoder run again.
  void nvenc_base::teardown_encoder() {
    if (!encoder) {
      return;
    }
    // Each failure is logged and teardown goes on.
    if (output_bitstream) {
      failed("NvEncDestroyBitstreamBuffer", call(functions.destroy_bitstream_buffer, encoder, output_bitstream));
      output_bitstream = nullptr;
    }
    if (async_event_handle) {
      failed("NvEncUnregisterAsyncEvent", call(functions.unregister_async_event, encoder, async_event_handle));
      async_event_handle = nullptr;
    }
    if (registered_input_buffer) {
      failed("NvEncUnregisterResource", call(functions.unregister_resource, encoder, registered_input_buffer));
      registered_input_buffer = nullptr;
    }
    failed("NvEncDestroyEncoder", call(functions.destroy_encoder, encoder));
    encoder = nullptr;
  }

  std::optional<nvenc_encoded_frame> nvenc_base::encode_one(std::uint64_t frame_index, bool force_idr) {
    if (!encoder) {
      return std::nullopt;
    }
    if (synchronizes_input() && !synchronize_input_buffer()) {
      BOOST_LOG(error_log) << "NvEnc: failed to synchronize input buffer";
      return std::nullopt;
    }

    void *mapped = nullptr;
    if (failed("NvEncMapInputResource", call(functions.map_input_resource, encoder, registered_input_buffer, mapped))) {
      return std::nullopt;
    }
    // Once mapping has succeeded, each way out must call this. A failed unmap is logged but does
    // not discard the frame.
    auto unmap = [&] {
      failed("NvEncUnmapInputResource", call(functions.unmap_input_resource, encoder, mapped));
    };

    if (failed("NvEncEncodePicture", call(functions.encode_picture, encoder, mapped, output_bitstream,
                                          encode_picture_t {frame_index, force_idr}))) {
      unmap();
      return std::nullopt;
    }
    // In async mode the bitstream must not be locked before the completion event. The base
    // wait_for_async_event returns false, so a subclass that turns async on has to override it or
    // each frame times out.
    if (encoder_params.async && !wait_for_async_event(async_wait_ms)) {
      BOOST_LOG(error_log) << "NvEnc: frame " << frame_index << " encode wait timeout";
      unmap();
      return std::nullopt;
    }

    locked_bitstream_t locked;
    if (failed("NvEncLockBitstream", call(functions.lock_bitstream, encoder, output_bitstream, locked))) {
      unmap();
      return std::nullopt;
    }
    nvenc_encoded_frame frame;
    // Copied because the locked pointer belongs to the driver's buffer, which is unlocked below
    // and reused for the next picture.
    frame.data.assign(locked.data, locked.data + locked.size);
    frame.frame_index = frame_index;
    frame.idr = locked.idr;
    // Marks just the first frame after an invalidation request. An encode that fails before this
    // point leaves the flag set for the next one.
    frame.after_ref_frame_invalidation = std::exchange(rfi_pending_, false);
    last_encoded_frame_index_ = frame_index;
    if (frame.idr) {
      BOOST_LOG(debug_log) << "NvEnc: idr frame " << frame_index;
    }
    if (failed("NvEncUnlockBitstream", call(functions.unlock_bitstream, encoder, output_bitstream))) {
      unmap();
      return std::nullopt;
    }
    frame_size_logger_.collect_and_log(static_cast<double>(frame.data.size()) / 1024.0);
    unmap();
    return frame;
  }

  // Tries to make the encoder stop referencing lost frames so that no key frame is needed. The
  // range is widened to the last encoded frame and then invalidated index by index.
  bool nvenc_base::invalidate_frame_range(std::uint64_t first_frame, std::uint64_t last_frame) {
    if (!encoder || !encoder_params.rfi) {
      return false;
    }
    // Clients may repeat a request. After 10-14 has been handled, 11-13 lies inside it and returns
    // true without another driver call.
    if (first_frame >= last_rfi_first_ && last_frame <= last_rfi_last_) {
      BOOST_LOG(debug_log) << "NvEnc: rfi request " << first_frame << "-" << last_frame << " already done";
      return true;
    }
    // Set before the range is checked, so a key frame sent because the request was refused is also
    // marked as following an invalidation.
    rfi_pending_ = true;
    if (last_frame < first_frame) {
      BOOST_LOG(error_log) << "NvEnc: invaid rfi request " << first_frame << "-" << last_frame << ", generating IDR";
      return false;
    }
    BOOST_LOG(debug_log) << "NvEnc: rfi request " << first_frame << "-" << last_frame << " expanding to last encoded frame "
                         << last_encoded_frame_index_;
    // Frames encoded after the lost ones may have used them as references, so they have to go too.
    last_frame = last_encoded_frame_index_;
    // Recorded before the size check, so a repeat of a request that was too large counts as done
    // and doesn't cause a second key frame.
    last_rfi_first_ = first_frame;
    last_rfi_last_ = last_frame;
    // The first test catches a start beyond the last encoded frame and keeps the unsigned
    // subtraction from wrapping. The second needs at least one reference to survive: with 5
    // references, 100-103 is 4 frames and passes, while 100-104 is 5 and fails.
    if (last_frame < first_frame || last_frame - first_frame + 1 >= static_cast<std::uint64_t>(encoder_params.ref_frames_in_dpb)) {
      BOOST_LOG(debug_log) << "NvEnc: rfi request too large, generating IDR";
      return false;
    }
    // Stops at the first refusal. Earlier indices are already invalidated by then, and the false
    // result makes the caller fall back to a key frame.
    for (auto index = first_frame; index <= last_frame; ++index) {
      if (record_status_error(call(functions.invalidate_ref_frames, encoder, index))) {
        BOOST_LOG(error_log) << "NvEnc: NvEncInvalidateRefFrames() " << index << " failed: " << last_error_;
        return false;
      }
    }
    return true;
  }

}  // namespace nvenc
