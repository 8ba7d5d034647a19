#pragma once
// DMA-BUF frames imported into OpenGL, and the two-plane render targets the
// colour conversion draws an NV12 or P010 frame into. Everything here runs
// under the caller's current context.

#include "graphics_gl.h"
#include "graphics_images.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <array>
#include <optional>
#include <vector>

namespace egl {

  // An imported frame (or a blank one: no image, a texture of its own).
  class rgb_surface {
  public:
    rgb_surface() = default;
    rgb_surface(EGLDisplay display, EGLImage image, gl::texture_set texture);
    rgb_surface(rgb_surface &&other) noexcept;
    rgb_surface &operator=(rgb_surface &&other) noexcept;
    ~rgb_surface();

    GLuint texture() const { return texture_.size() ? texture_[0] : 0; }
    EGLImage image() const { return image_; }

  private:
    void release();
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLImage image_ = EGL_NO_IMAGE;
    gl::texture_set texture_;
  };

  // The luma and the chroma plane of one encoder frame as render targets:
  // framebuffer i draws into texture i at colour attachment i.
  class yuv_target {
  public:
    yuv_target() = default;
    yuv_target(EGLDisplay display, EGLImage y_image, EGLImage uv_image, gl::texture_set textures,
               gl::framebuffer_set framebuffers, std::array<int, 4> fds);
    yuv_target(yuv_target &&other) noexcept;
    yuv_target &operator=(yuv_target &&other) noexcept;
    ~yuv_target();

    const gl::texture_set &textures() const { return textures_; }
    gl::framebuffer_set &framebuffers() { return framebuffers_; }
    const std::array<int, 4> &fds() const { return fds_; }

  private:
    void release();
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLImage y_image_ = EGL_NO_IMAGE;
    EGLImage uv_image_ = EGL_NO_IMAGE;
    gl::texture_set textures_;
    gl::framebuffer_set framebuffers_;
    std::array<int, 4> fds_ {-1, -1, -1, -1};
  };

  // The attributes of eglCreateImage for the descriptor's planes.
  std::vector<EGLAttrib> make_attribute_list(const surface_descriptor &descriptor);

  // Only reads the descriptor: its planes stay the caller's.
  std::optional<rgb_surface> import_rgb_surface(EGLDisplay display, const surface_descriptor &descriptor);

  // A zeroed texture of the frame's size, for frames without planes yet.
  rgb_surface create_blank_rgb_surface(const platf::img_t &frame);

  // The surface to convert for a captured GPU frame: a blank one while the
  // frame has no sequence yet, a fresh import when its sequence is newer than
  // `sequence`, else the one held. The sequence is stored only after a
  // successful import, so a frame whose import failed is imported again when
  // it comes back. False when there is nothing to convert.
  bool refresh_rgb_surface(EGLDisplay display, const img_descriptor_t &frame, std::uint64_t &sequence,
                           std::optional<rgb_surface> &surface);

  // Takes the descriptors over (leaving -1 in the caller's entries) only on success.
  std::optional<yuv_target> import_yuv_target(EGLDisplay display, std::array<int, 4> &fds,
                                              const surface_descriptor &y, const surface_descriptor &uv);

  // Two textures of the frame's size and chroma subsampling, 8 or 16 bits a sample.
  std::optional<yuv_target> create_yuv_target(int width, int height, AVPixelFormat format);

}  // namespace egl
