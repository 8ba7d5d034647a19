// VAAPI encode devices: set-up on a DRM descriptor, the FFmpeg hardware
// device, binding the encoder's surface and converting images into it.

#include "graphics_va.h"

#include "render_node.h"

#include "foundation/logging.h"

extern "C" {
#include <libavutil/hwcontext_vaapi.h>
}

#include <va/va_drm.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace va {

  call_table calls {
    ::vaGetDisplayDRM,
    ::vaInitialize,
    ::vaTerminate,
    ::vaQueryVendorString,
    ::vaMaxNumEntrypoints,
    ::vaQueryConfigEntrypoints,
    ::vaMaxNumProfiles,
    ::vaQueryConfigProfiles,
    ::vaGetConfigAttributes,
    ::vaExportSurfaceHandle,
    ::vaErrorStr,
    ::vaSetErrorCallback,
    ::vaSetInfoCallback,
  };

  namespace {
    // FFmpeg's device context owns this record, and through it the duplicate
    // descriptor the VA display was opened on.
    struct hw_device_record {
      int render_device = -1;
    };

    void release_hw_device(AVHWDeviceContext *ctx) {
      auto *record = static_cast<hw_device_record *>(ctx->user_opaque);
      auto *vaapi = static_cast<AVVAAPIDeviceContext *>(ctx->hwctx);
      if (vaapi->display) {
        calls.terminate(vaapi->display);
      }
      if (record) {
        if (record->render_device >= 0) {
          ::close(record->render_device);
        }
        delete record;
      }
    }

    int dup_descriptor(int fd) {
      return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
  }  // namespace

  void log_library_message(void *context, const char *message) {
    BOOST_LOG(*static_cast<logging::severity_logger *>(context)) << message;
  }

  int va_t::init(int width, int height, platf::owned_fd device) {
    render_device = std::move(device);
    if (!gbm::create_device) {
      BOOST_LOG(warning_log) << "libgbm not initialized";
      return -1;
    }
    data = reinterpret_cast<void *>(&create_hw_device);

    gbm.reset(gbm::create_device(render_device.get()));
    if (!gbm) {
      BOOST_LOG(error_log) << "Couldn't create GBM device: [" << std::strerror(errno) << ']';
      return -1;
    }
    auto gl = egl::open_gl_display(gbm.get(), egl::native_platform::gbm);
    if (!gl) {
      return -1;
    }
    return init_with_gl(width, height, std::move(render_device), std::move(gl->display), std::move(gl->context));
  }

  int va_t::init_with_gl(int width, int height, platf::owned_fd device, egl::display_handle display,
                         egl::gl_context context) {
    render_device = std::move(device);
    data = reinterpret_cast<void *>(&create_hw_device);
    egl_display = std::move(display);
    gl_context.emplace(std::move(context));
    this->width = width;
    this->height = height;
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_device_on_fd(int width, int height, platf::owned_fd &&card,
                                                                    int offset_x, int offset_y, bool dmabuf_frames) {
    if (dmabuf_frames) {
      auto device = std::make_unique<va_vram_t>();
      if (device->init(width, height, std::move(card))) {
        return nullptr;
      }
      device->sequence = 0;
      device->offset_x = offset_x;
      device->offset_y = offset_y;
      return device;
    }
    auto device = std::make_unique<va_ram_t>();
    if (device->init(width, height, std::move(card))) {
      return nullptr;
    }
    return device;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_device_on_render_node(int width, int height, int offset_x,
                                                                             int offset_y, bool dmabuf_frames) {
    auto path = platf::resolve_render_node();
    platf::owned_fd node {::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (!node) {
      BOOST_LOG(error_log) << "Couldn't open " << path << ": " << std::strerror(errno);
      return nullptr;
    }
    return make_device_on_fd(width, height, std::move(node), offset_x, offset_y, dmabuf_frames);
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_device(int width, int height, bool dmabuf_frames) {
    return make_device_on_render_node(width, height, 0, 0, dmabuf_frames);
  }

  int create_hw_device(platf::avcodec_encode_device_t *base, AVBufferRef **hw_device_buf) {
    auto *device = static_cast<va_t *>(base);
    auto *record = new hw_device_record {dup_descriptor(device->render_device.get())};
    auto fail = [&]() {
      if (record->render_device >= 0) {
        ::close(record->render_device);
      }
      delete record;
      return -1;
    };

    auto display = calls.get_display_drm(record->render_device);
    if (!display) {
      BOOST_LOG(error_log) << "Couldn't open a va display from DRM with device: " << platf::resolve_render_node();
      return fail();
    }
    device->va_display = display;
    calls.set_error_callback(display, &log_library_message, &error_log);
    calls.set_info_callback(display, &log_library_message, &info_log);

    int major = 0;
    int minor = 0;
    if (auto status = calls.initialize(display, &major, &minor); status != VA_STATUS_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't initialize va display: " << calls.error_str(status);
      calls.terminate(display);
      device->va_display = nullptr;
      return fail();
    }
    BOOST_LOG(info_log) << "vaapi vendor: " << calls.query_vendor_string(display);

    *hw_device_buf = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
    if (!*hw_device_buf) {
      calls.terminate(display);
      device->va_display = nullptr;
      return fail();
    }
    auto *ctx = reinterpret_cast<AVHWDeviceContext *>((*hw_device_buf)->data);
    static_cast<AVVAAPIDeviceContext *>(ctx->hwctx)->display = display;
    ctx->user_opaque = record;
    ctx->free = &release_hw_device;

    if (auto status = av_hwdevice_ctx_init(*hw_device_buf); status != 0) {
      char text[64] {};
      av_strerror(status, text, sizeof(text));
      BOOST_LOG(error_log) << "Failed to create FFMpeg hardware device context: " << text;
      // The context's free callback terminates the display and closes the duplicate.
      av_buffer_unref(hw_device_buf);
      device->va_display = nullptr;
      return status;
    }
    return 0;
  }

  std::array<egl::surface_descriptor, 2> layer_descriptors(const VADRMPRIMESurfaceDescriptor &prime) {
    std::array<egl::surface_descriptor, 2> planes {};
    auto objects = std::min<std::uint32_t>(prime.num_objects, 4);
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      const auto &source = prime.layers[layer];
      auto &plane = planes[layer];
      int divisor = static_cast<int>(layer) + 1;
      plane.fourcc = source.drm_format;
      plane.width = static_cast<std::int32_t>(prime.width) / divisor;

      auto aligned_height = static_cast<std::uint64_t>((prime.height + 15) / 16 * 16);
      std::uint64_t rows = 0;
      if (source.num_planes > 0 && source.object_index[0] < objects && source.pitch[0] != 0 &&
          source.offset[0] < prime.objects[source.object_index[0]].size) {
        rows = (prime.objects[source.object_index[0]].size - source.offset[0]) / source.pitch[0];
      }
      // A plane is imported at the padded height only when its object holds
      // the padded rows of that plane (half of them for chroma).
      plane.height = static_cast<std::int32_t>(rows >= aligned_height / static_cast<std::uint64_t>(divisor)
                                                 ? aligned_height / static_cast<std::uint64_t>(divisor)
                                                 : prime.height / static_cast<std::uint32_t>(divisor));
      plane.modifier = source.num_planes > 0 && source.object_index[0] < objects
                         ? prime.objects[source.object_index[0]].drm_format_modifier
                         : egl::modifier_invalid;

      for (std::uint32_t p = 0; p < std::min<std::uint32_t>(source.num_planes, 4); ++p) {
        auto object = source.object_index[p];
        plane.fds[p] = object < objects ? prime.objects[object].fd : -1;
        plane.pitches[p] = source.pitch[p];
        plane.offsets[p] = source.offset[p];
      }
    }
    return planes;
  }

  int va_t::set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) {
    hwframe.reset(frame);
    this->frame = frame;

    if (!frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, frame, 0)) {
      BOOST_LOG(error_log) << "Couldn't get hwframe for VAAPI";
      return -1;
    }

    auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame->data[3]));
    VADRMPRIMESurfaceDescriptor prime {};
    auto status = calls.export_surface_handle(va_display, surface, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                              VA_EXPORT_SURFACE_WRITE_ONLY | VA_EXPORT_SURFACE_SEPARATE_LAYERS, &prime);
    if (status != VA_STATUS_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't export va surface handle: [" << surface << "]: " << calls.error_str(status);
      return -1;
    }

    // Closed on every exit that does not hand them to the target.
    std::array<platf::owned_fd, 4> owned;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(prime.num_objects, 4); ++i) {
      owned[i].reset(prime.objects[i].fd);
    }

    if (prime.num_layers != 2) {
      BOOST_LOG(error_log) << "Invalid layer count for VA surface: expected 2, got " << prime.num_layers;
      return -1;
    }

    auto planes = layer_descriptors(prime);
    std::array<int, 4> fds {};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i] = owned[i].release();
    }
    auto new_target = egl::import_yuv_target(egl_display.get(), fds, planes[0], planes[1]);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      owned[i].reset(fds[i]);  // -1 for the ones the target took
    }
    if (!new_target) {
      return -1;
    }

    auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    auto new_conversion = egl::conversion_pipeline::create(width, height, frame->width, frame->height, frames->sw_format);
    if (!new_conversion) {
      return -1;
    }
    target = std::move(new_target);
    conversion = std::move(new_conversion);
    return 0;
  }

  void va_t::update_colorspace() {
    if (conversion) {
      conversion->apply_colorspace(colorspace);
    }
  }

  int va_ram_t::transfer_image(platf::img_t &img) {
    if (!conversion || !target) {
      BOOST_LOG(error_log) << "VAAPI device has no encoder frame to convert into";
      return -1;
    }
    conversion->load_system_image(img);
    conversion->convert(target->framebuffers());
    return 0;
  }

  int va_vram_t::transfer_image(platf::img_t &img) {
    if (!conversion || !target) {
      BOOST_LOG(error_log) << "VAAPI device has no encoder frame to convert into";
      return -1;
    }
    auto &frame = static_cast<egl::img_descriptor_t &>(img);
    if (!egl::refresh_rgb_surface(egl_display.get(), frame, sequence, rgb)) {
      return -1;
    }
    conversion->load_dmabuf_image(frame, offset_x, offset_y, rgb->texture());
    conversion->convert(target->framebuffers());
    return 0;
  }

}  // namespace va
