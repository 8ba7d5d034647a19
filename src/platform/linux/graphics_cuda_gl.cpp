/*
 * Encodes DMA-BUF frames without passing them through system memory: OpenGL converts the imported
 * frame into a luma and a chroma texture, and CUDA copies both into the encoder's frame. Setup
 * opens the DRM node of CUDA device 0 and builds a GBM device, an EGL display and a GL context on
 * it. Setting a frame then creates the textures and registers them with CUDA, which has to happen
 * before the first image is transferred. The copies run on a stream that is also handed to the
 * encoder, so its work on the frame follows them.
 */
#include "graphics_cuda_gl.h"

#include "graphics_codes.h"

#include "foundation/logging.h"

extern "C" {
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixdesc.h>
}

#include <cerrno>
#include <cstring>

namespace cuda {

  namespace {
    void *const hardware_marker = reinterpret_cast<void *>(1);
  }  // namespace

  // The driver has to be loaded first, as init looks up the device through its table. On failure
  // the half-built device is destroyed here and the caller gets null.
  std::unique_ptr<platf::avcodec_encode_device_t> create_gl_interop_device(int width, int height, int offset_x,
                                                                           int offset_y) {
    if (load_driver()) {
      return nullptr;
    }
    auto device = std::make_unique<gl_cuda_vram_t>();
    if (device->init(width, height, offset_x, offset_y)) {
      return nullptr;
    }
    return device;
  }

  gl_cuda_vram_t::~gl_cuda_vram_t() {
    // The registrations go before the textures they name, and the GL objects
    // before the context and display they live in.
    unregister_target();
    rgb.reset();
    target.reset();
    conversion.reset();
    hwframe.reset();
    stream.reset();
    gl_context.reset();
    egl_display.reset();
    gbm_device.reset();
    drm_fd.reset();
  }

  // Walks over pointers to the two members so that each can be cleared as it is released. An empty
  // registration is skipped, which makes the call harmless before the first set_frame and when
  // repeated.
  void gl_cuda_vram_t::unregister_target() {
    for (auto *registration : {&uv_registration, &y_registration}) {
      if (*registration) {
        check_driver_result(driver_table->cuGraphicsUnregisterResource(*registration), "Couldn't unregister resource: ");
        *registration = nullptr;
      }
    }
  }

  // Each step rests on the one before: the descriptor carries the GBM device, which carries the
  // display. They stay in locals until all have succeeded, and an early return releases them in
  // reverse order, the GBM device before its descriptor.
  int gl_cuda_vram_t::init(int width, int height, int offset_x, int offset_y) {
    data = hardware_marker;
    platf::owned_fd drm {open_device_drm_node(0)};
    if (!drm) {
      BOOST_LOG(error_log) << "Couldn't open DRM FD for CUDA device: " << std::strerror(errno);
      return -1;
    }
    // The entry point is itself a pointer that may be null, in which case the device counts as not
    // created.
    gbm::device_handle gbm {gbm::create_device ? gbm::create_device(drm.get()) : nullptr};
    if (!gbm) {
      auto code = egl::entry_points.eglGetError ? egl::entry_points.eglGetError() : EGL_SUCCESS;
      BOOST_LOG(error_log) << "Couldn't create GBM device: [" << graphics::hex32(static_cast<std::uint32_t>(code)) << ']';
      return -1;
    }
    auto gl = egl::open_gl_display(gbm.get(), egl::native_platform::gbm);
    if (!gl) {
      return -1;
    }
    gbm_device = std::move(gbm);
    return init_with_gl(width, height, offset_x, offset_y, std::move(drm), std::move(gl->display), std::move(gl->context));
  }

  // Takes over a display and context that are already open and stores the capture size and
  // offsets. It makes no GL objects; those wait for set_frame, when the frame's size and format
  // are known.
  int gl_cuda_vram_t::init_with_gl(int width, int height, int offset_x, int offset_y, platf::owned_fd drm,
                                   egl::display_handle display, egl::gl_context context) {
    data = hardware_marker;
    drm_fd = std::move(drm);
    egl_display = std::move(display);
    gl_context.emplace(std::move(context));
    this->width = width;
    this->height = height;
    this->offset_x = offset_x;
    this->offset_y = offset_y;
    sequence = 0;
    return 0;
  }

  // Builds the new target and pipeline in locals, so if either fails the previous pair and its
  // registrations remain. The frame itself has been replaced by then and belongs to the device.
  int gl_cuda_vram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    hwframe.reset(new_frame);
    frame = new_frame;
    if (!new_frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0)) {
      BOOST_LOG(error_log) << "Couldn't get hwframe for VAAPI";
      return -1;
    }
    auto *frames = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    // Kept for copy_planes, which derives the size of each plane from this format.
    sw_format = frames->sw_format;

    auto new_target = egl::create_yuv_target(new_frame->width, new_frame->height, sw_format);
    if (!new_target) {
      return -1;
    }
    auto new_conversion = egl::conversion_pipeline::create(width, height, new_frame->width, new_frame->height, sw_format);
    if (!new_conversion) {
      return -1;
    }
    // The old registrations name the textures about to be deleted.
    unregister_target();
    // From here until both registrations succeed the device is incomplete, and transfer_image
    // turns images away because a registration is null.
    conversion = std::move(new_conversion);
    target = std::move(new_target);

    stream.reset();
    stream = make_stream();
    if (!stream) {
      return -1;
    }
    // The encoder borrows the stream, which the device goes on owning. The plane copies are queued
    // on the same one, so encoding is ordered after them.
    static_cast<AVCUDADeviceContext *>(frames->device_ctx->hwctx)->stream = stream.get();

    const auto &textures = target->textures();
    // Registration is done once for each set of textures and mapping for each frame. Read-only
    // suits the one-way flow: OpenGL writes the planes and CUDA only copies out of them.
    if (check_driver_result(driver_table->cuGraphicsGLRegisterImage(&y_registration, textures[0], GL_TEXTURE_2D,
                                                                    CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY),
                            "Couldn't register Y plane texture: ")) {
      y_registration = nullptr;
      return -1;
    }
    if (check_driver_result(driver_table->cuGraphicsGLRegisterImage(&uv_registration, textures[1], GL_TEXTURE_2D,
                                                                    CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY),
                            "Couldn't register UV plane texture: ")) {
      // The luma registration made above stays in its member; the next unregister_target releases
      // it.
      uv_registration = nullptr;
      return -1;
    }
    return 0;
  }

  void gl_cuda_vram_t::update_colorspace() {
    if (conversion) {
      conversion->apply_colorspace(colorspace);
    }
  }

  // Brings the captured frame in as a texture, draws it into the two planes, then copies them to
  // the encoder's frame. The order is fixed, as each step reads what the one before produced.
  int gl_cuda_vram_t::transfer_image(platf::img_t &img) {
    if (!conversion || !target || !y_registration || !uv_registration) {
      BOOST_LOG(error_log) << "CUDA device has no encoder frame to convert into";
      return -1;
    }
    // The cast is unchecked, so the caller must pass an image that really is an
    // egl::img_descriptor_t.
    auto &captured = static_cast<egl::img_descriptor_t &>(img);
    // Sequence and rgb are members, so what was imported for one frame is still at hand when the
    // next arrives.
    if (!egl::refresh_rgb_surface(egl_display.get(), captured, sequence, rgb)) {
      return -1;
    }
    conversion->load_dmabuf_image(captured, offset_x, offset_y, rgb->texture());
    conversion->convert(target->framebuffers());
    return copy_planes();
  }

  int gl_cuda_vram_t::copy_planes() {
    // Luma first, so that the index matches the planes of the frame in the loop below.
    CUgraphicsResource registrations[] {y_registration, uv_registration};
    // Mapping also makes the GL drawing issued before it finish ahead of later CUDA work on this
    // stream, so the copies see the complete picture.
    if (check_driver_result(driver_table->cuGraphicsMapResources(2, registrations, stream.get()),
                            "Couldn't map GL textures in CUDA: ")) {
      return -1;
    }

    int result = 0;
    const auto *format = av_pix_fmt_desc_get(sw_format);
    for (int plane = 0; plane < 2; ++plane) {
      CUarray array = nullptr;
      if (check_driver_result(driver_table->cuGraphicsSubResourceGetMappedArray(&array, registrations[plane], 0, 0),
                              "Couldn't get mapped plane array: ")) {
        result = -1;
        // Leaves the loop instead of returning, because the textures are mapped at this point and
        // have to reach the unmap below.
        break;
      }
      CUDA_MEMCPY2D copy {};
      copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
      copy.srcArray = array;
      copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
      copy.dstDevice = reinterpret_cast<CUdeviceptr>(frame->data[plane]);
      copy.dstPitch = static_cast<std::size_t>(frame->linesize[plane]);
      // For NV12 at 1920x1080 the luma step is 1, giving 1920 bytes over 1080 rows. The chroma
      // step is 2 for a U and V pair, giving 3840 bytes, halved to 1920, over 540 rows. P010 has
      // steps 2 and 4, so both planes are 3840 bytes wide.
      auto row_bytes = static_cast<std::size_t>(frame->width) * static_cast<std::size_t>(format->comp[plane].step);
      copy.WidthInBytes = plane ? row_bytes >> format->log2_chroma_w : row_bytes;
      copy.Height = static_cast<std::size_t>(plane ? frame->height >> format->log2_chroma_h : frame->height);
      // Only queued here. The unmap goes to the same stream and so takes effect after the copies.
      check_driver_result(driver_table->cuMemcpy2DAsync(&copy, stream.get()), "Couldn't copy texture to CUDA frame: ");
    }

    // Unmapped on every path, so the next frame can map them again.
    if (check_driver_result(driver_table->cuGraphicsUnmapResources(2, registrations, stream.get()),
                            "Couldn't unmap GL textures from CUDA: ")) {
      return -1;
    }
    return result;
  }

}  // namespace cuda
