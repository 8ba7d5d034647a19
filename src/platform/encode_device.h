#pragma once
// Encode devices: what turns a captured image into an encoder's input.
// Displays make them (display_t::create_avcodec_device); encode sessions own
// them. Every operation an FFmpeg device does not override has the base
// behaviour below.

#include "foundation/logging.h"
#include "platform/common.h"
#include "platform/colorspace.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

namespace nvenc {
  class nvenc_base;
}  // namespace nvenc

namespace platf {

  class encode_device_t {
  public:
    encode_device_t() = default;
    encode_device_t(const encode_device_t &) = delete;
    encode_device_t &operator=(const encode_device_t &) = delete;
    virtual ~encode_device_t() = default;
  };

  // A device that feeds an FFmpeg encoder through its input frame.
  class avcodec_encode_device_t: public encode_device_t {
  public:
    // Converts a captured image into `frame`: 0 on success.
    virtual int transfer_image(img_t &img) {
      (void) img;
      return -1;
    }

    // Applies `colorspace` to the conversion.
    virtual void update_colorspace() {}

    // Takes over the encoder's input frame (and, for hardware encoders, the
    // frames context its surfaces come from).
    virtual int set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
      (void) new_frame;
      (void) hw_frames_ctx;
      BOOST_LOG(error_log) << "Illegal call to hwdevice_t::set_frame(). Did you forget to override it?";
      return -1;
    }

    // Adjusts the hardware frames context before it is initialised.
    virtual void prepare_frames_pool(AVHWFramesContext *frames) {
      (void) frames;
    }

    // Adjusts the codec context and its options before the encoder opens.
    virtual void tune_codec_options(AVCodecContext *ctx, AVDictionary **options) {
      (void) ctx;
      (void) options;
    }

    // 0 when the base device may be derived into the given type.
    virtual int prepare_device_derivation(AVHWDeviceType derived_type) {
      (void) derived_type;
      return 0;
    }

    platf::stream_colorspace_t colorspace;

    // Device-specific. Null: a plain system-memory device, which the session
    // opener replaces by its software converter. A VAAPI device puts its
    // hardware-device hook (hw_device_hook_t) here.
    void *data = nullptr;

    // The encoder's input frame, as last given to set_frame; not owned here.
    AVFrame *frame = nullptr;
  };

  // Creates the FFmpeg hardware device a VAAPI encode device needs: 0 and the
  // new reference in *hw_device_buf, anything else on failure.
  using hw_device_hook_t = int (*)(avcodec_encode_device_t *device, AVBufferRef **hw_device_buf);

  // A device that drives NVIDIA's encoder directly; no display of this
  // platform makes one.
  class nvenc_encode_device_t: public encode_device_t {
  public:
    virtual bool init_encoder(const platf::video_request_t &config, const platf::stream_colorspace_t &colorspace) {
      (void) config;
      (void) colorspace;
      return false;
    }

    virtual int transfer_image(img_t &img) {
      (void) img;
      return -1;
    }

    nvenc::nvenc_base *nvenc = nullptr;
  };

}  // namespace platf
