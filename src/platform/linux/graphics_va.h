#pragma once
// VAAPI encode devices: frames reach an FFmpeg VAAPI encoder without leaving
// the GPU. A device owns a DRM descriptor with a GBM device, an EGL display
// and an OpenGL context on it; it renders every captured image into the
// encoder's own VA surface, exported as DMA-BUF planes and imported as the
// luma and chroma render targets.

#include "graphics_conversion.h"
#include "graphics_egl.h"
#include "graphics_gbm.h"
#include "graphics_import.h"
#include "owned_fd.h"

#include "platform/avcodec_handles.h"
#include "platform/encode_device.h"

#include <va/va.h>
#include <va/va_drm.h>
#include <va/va_drmcommon.h>

#include <array>
#include <memory>
#include <optional>

namespace va {

  // libva's functions, called through this table so tests can script a driver.
  struct call_table {
    decltype(&::vaGetDisplayDRM) get_display_drm;
    decltype(&::vaInitialize) initialize;
    decltype(&::vaTerminate) terminate;
    decltype(&::vaQueryVendorString) query_vendor_string;
    decltype(&::vaMaxNumEntrypoints) max_num_entrypoints;
    decltype(&::vaQueryConfigEntrypoints) query_config_entrypoints;
    decltype(&::vaMaxNumProfiles) max_num_profiles;
    decltype(&::vaQueryConfigProfiles) query_config_profiles;
    decltype(&::vaGetConfigAttributes) get_config_attributes;
    decltype(&::vaExportSurfaceHandle) export_surface_handle;
    decltype(&::vaErrorStr) error_str;
    decltype(&::vaSetErrorCallback) set_error_callback;
    decltype(&::vaSetInfoCallback) set_info_callback;
  };
  extern call_table calls;

  class va_t: public platf::avcodec_encode_device_t {
  public:
    va_t() = default;

    // Takes the descriptor over; builds GBM, EGL and the context on it.
    int init(int width, int height, platf::owned_fd render_device);
    // The last step of init, also for callers that bring their own display and
    // context: the context must be current on this thread.
    int init_with_gl(int width, int height, platf::owned_fd render_device, egl::display_handle display,
                     egl::gl_context context);

    void update_colorspace() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void tune_codec_options(AVCodecContext *ctx, AVDictionary **options) override;

    // 0 when none of LP, normal slice or picture encoding is offered.
    VAEntrypoint select_encode_entrypoint(VAProfile profile);
    bool profile_supported(VAProfile profile);

    VADisplay va_display = nullptr;
    platf::owned_fd render_device;
    gbm::device_handle gbm;
    egl::display_handle egl_display;
    std::optional<egl::gl_context> gl_context;
    platf::av_frame_owner hwframe;
    std::optional<egl::conversion_pipeline> conversion;
    std::optional<egl::yuv_target> target;
    int width = 0;
    int height = 0;
  };

  // Fed BGRA images in system memory.
  class va_ram_t: public va_t {
  public:
    int transfer_image(platf::img_t &img) override;
  };

  // Fed DMA-BUF frames (egl::img_descriptor_t), cut at the offsets.
  class va_vram_t: public va_t {
  public:
    int transfer_image(platf::img_t &img) override;

    std::uint64_t sequence = 0;
    std::optional<egl::rgb_surface> rgb;
    int offset_x = 0;
    int offset_y = 0;
  };

  // The device takes the descriptor out of the slot; null when init fails.
  std::unique_ptr<platf::avcodec_encode_device_t> make_device_on_fd(int width, int height, platf::owned_fd &&card,
                                                                    int offset_x, int offset_y, bool dmabuf_frames);
  // On the render node of platf::resolve_render_node, opened read-write.
  std::unique_ptr<platf::avcodec_encode_device_t> make_device_on_render_node(int width, int height, int offset_x,
                                                                             int offset_y, bool dmabuf_frames);
  std::unique_ptr<platf::avcodec_encode_device_t> make_device(int width, int height, bool dmabuf_frames);

  // The device's hook (platf::hw_device_hook_t): FFmpeg's VAAPI device on a
  // duplicate of the device's descriptor. 0, -1 or FFmpeg's error number.
  int create_hw_device(platf::avcodec_encode_device_t *device, AVBufferRef **hw_device_buf);

  // Whether a VA display on the node encodes H.264 Main, and HEVC Main and
  // Main10 as far as the encoder probe's HEVC mode asks. The descriptor stays the caller's.
  bool render_node_supports_encoding(int fd);

  bool profile_supports_encoding(VADisplay display, VAProfile profile);

  // libva's message callback: the context is the logger the message goes to.
  void log_library_message(void *context, const char *message);

  // The luma and chroma planes of an exported surface with separate layers:
  // the height is padded to 16 rows when the layer's object holds them.
  std::array<egl::surface_descriptor, 2> layer_descriptors(const VADRMPRIMESurfaceDescriptor &prime);

}  // namespace va
