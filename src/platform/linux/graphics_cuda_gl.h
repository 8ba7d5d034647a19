#pragma once
// The NVENC device for DMA-BUF frames: the captured frame is imported into
// OpenGL on an EGL display of the CUDA GPU's own DRM device, converted into
// two GL textures, and those are mapped into CUDA and copied into the
// encoder's frame. No frame passes through system memory.

#include "graphics_conversion.h"
#include "graphics_cuda.h"
#include "graphics_egl.h"
#include "graphics_gbm.h"
#include "graphics_import.h"
#include "owned_fd.h"

namespace cuda {

  class gl_cuda_vram_t: public platf::avcodec_encode_device_t {
  public:
    ~gl_cuda_vram_t() override;

    // On CUDA device 0: its DRM node, GBM, EGL and a context current on this thread.
    int init(int width, int height, int offset_x, int offset_y);
    // The last step of init, also for callers that bring their own display
    // and context (current on this thread).
    int init_with_gl(int width, int height, int offset_x, int offset_y, platf::owned_fd drm, egl::display_handle display,
                     egl::gl_context context);

    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    int transfer_image(platf::img_t &img) override;
    void update_colorspace() override;

    platf::owned_fd drm_fd;
    gbm::device_handle gbm_device;
    egl::display_handle egl_display;
    std::optional<egl::gl_context> gl_context;
    stream_t stream;
    platf::av_frame_owner hwframe;
    std::optional<egl::conversion_pipeline> conversion;
    std::optional<egl::yuv_target> target;
    AVPixelFormat sw_format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    std::uint64_t sequence = 0;
    std::optional<egl::rgb_surface> rgb;
    CUgraphicsResource y_registration = nullptr;
    CUgraphicsResource uv_registration = nullptr;
    int offset_x = 0;
    int offset_y = 0;

  private:
    void unregister_target();
    int copy_planes();
  };

}  // namespace cuda
