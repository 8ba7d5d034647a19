#include "graphics_import.h"

#include "graphics_codes.h"

#include "foundation/logging.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <unistd.h>
#include <utility>

namespace egl {

  namespace {
    auto &egl_ = entry_points;
    auto &gl_ = gl::entry_points;

    struct plane_attributes {
      EGLAttrib fd, offset, pitch, modifier_lo, modifier_hi;
    };
    constexpr plane_attributes plane_codes[4] {
      {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
       EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
      {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
       EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
      {EGL_DMA_BUF_PLANE2_FD_EXT, EGL_DMA_BUF_PLANE2_OFFSET_EXT, EGL_DMA_BUF_PLANE2_PITCH_EXT,
       EGL_DMA_BUF_PLANE2_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE2_MODIFIER_HI_EXT},
      {EGL_DMA_BUF_PLANE3_FD_EXT, EGL_DMA_BUF_PLANE3_OFFSET_EXT, EGL_DMA_BUF_PLANE3_PITCH_EXT,
       EGL_DMA_BUF_PLANE3_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE3_MODIFIER_HI_EXT},
    };

    EGLImage create_image(EGLDisplay display, const surface_descriptor &descriptor) {
      auto attributes = make_attribute_list(descriptor);
      return egl_.eglCreateImage(display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attributes.data());
    }

    std::string code_text(EGLint code) {
      return graphics::hex32(static_cast<std::uint32_t>(code));
    }

    void destroy_image(EGLDisplay display, EGLImage image) {
      if (image != EGL_NO_IMAGE) {
        egl_.eglDestroyImage(display, image);
      }
    }

    // Framebuffer 0 to black luma, framebuffer 1 to neutral chroma.
    void attach_and_clear(gl::framebuffer_set &framebuffers, const gl::texture_set &textures) {
      framebuffers.attach(textures.names());
      static constexpr GLfloat zero[] {0.0f, 0.0f, 0.0f, 0.0f};
      static constexpr GLfloat half[] {0.5f, 0.5f, 0.5f, 0.5f};
      static constexpr GLenum attachment0[] {GL_COLOR_ATTACHMENT0};
      static constexpr GLenum attachment1[] {GL_COLOR_ATTACHMENT1};
      gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
      gl_.glDrawBuffers(1, attachment0);
      gl_.glClearBufferfv(GL_COLOR, 0, zero);
      gl_.glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
      gl_.glDrawBuffers(1, attachment1);
      gl_.glClearBufferfv(GL_COLOR, 0, half);
      gl_.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
  }  // namespace

  // RGB surfaces.

  rgb_surface::rgb_surface(EGLDisplay display, EGLImage image, gl::texture_set texture):
      display_(display), image_(image), texture_(std::move(texture)) {}

  rgb_surface::rgb_surface(rgb_surface &&other) noexcept:
      display_(std::exchange(other.display_, EGL_NO_DISPLAY)),
      image_(std::exchange(other.image_, EGL_NO_IMAGE)),
      texture_(std::move(other.texture_)) {}

  rgb_surface &rgb_surface::operator=(rgb_surface &&other) noexcept {
    if (this != &other) {
      release();
      display_ = std::exchange(other.display_, EGL_NO_DISPLAY);
      image_ = std::exchange(other.image_, EGL_NO_IMAGE);
      texture_ = std::move(other.texture_);
    }
    return *this;
  }

  rgb_surface::~rgb_surface() {
    release();
  }

  void rgb_surface::release() {
    destroy_image(display_, image_);
    image_ = EGL_NO_IMAGE;
    gl::release_textures(texture_);
  }

  // YUV targets.

  yuv_target::yuv_target(EGLDisplay display, EGLImage y_image, EGLImage uv_image, gl::texture_set textures,
                         gl::framebuffer_set framebuffers, std::array<int, 4> fds):
      display_(display),
      y_image_(y_image),
      uv_image_(uv_image),
      textures_(std::move(textures)),
      framebuffers_(std::move(framebuffers)),
      fds_(fds) {}

  yuv_target::yuv_target(yuv_target &&other) noexcept:
      display_(std::exchange(other.display_, EGL_NO_DISPLAY)),
      y_image_(std::exchange(other.y_image_, EGL_NO_IMAGE)),
      uv_image_(std::exchange(other.uv_image_, EGL_NO_IMAGE)),
      textures_(std::move(other.textures_)),
      framebuffers_(std::move(other.framebuffers_)),
      fds_(std::exchange(other.fds_, {-1, -1, -1, -1})) {}

  yuv_target &yuv_target::operator=(yuv_target &&other) noexcept {
    if (this != &other) {
      release();
      display_ = std::exchange(other.display_, EGL_NO_DISPLAY);
      y_image_ = std::exchange(other.y_image_, EGL_NO_IMAGE);
      uv_image_ = std::exchange(other.uv_image_, EGL_NO_IMAGE);
      textures_ = std::move(other.textures_);
      framebuffers_ = std::move(other.framebuffers_);
      fds_ = std::exchange(other.fds_, {-1, -1, -1, -1});
    }
    return *this;
  }

  yuv_target::~yuv_target() {
    release();
  }

  void yuv_target::release() {
    destroy_image(display_, y_image_);
    destroy_image(display_, uv_image_);
    y_image_ = uv_image_ = EGL_NO_IMAGE;
    for (auto fd = fds_.rbegin(); fd != fds_.rend(); ++fd) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    gl::release_framebuffers(framebuffers_);
    gl::release_textures(textures_);
  }

  // Import.

  std::vector<EGLAttrib> make_attribute_list(const surface_descriptor &descriptor) {
    std::vector<EGLAttrib> attributes {
      EGL_WIDTH, static_cast<EGLAttrib>(descriptor.width),
      EGL_HEIGHT, static_cast<EGLAttrib>(descriptor.height),
      EGL_LINUX_DRM_FOURCC_EXT, static_cast<EGLAttrib>(descriptor.fourcc),
    };
    for (int i = 0; i < 4; ++i) {
      if (descriptor.fds[i] < 0) {
        continue;
      }
      const auto &codes = plane_codes[i];
      attributes.insert(attributes.end(), {
                                            codes.fd, static_cast<EGLAttrib>(descriptor.fds[i]),
                                            codes.offset, static_cast<EGLAttrib>(descriptor.offsets[i]),
                                            codes.pitch, static_cast<EGLAttrib>(descriptor.pitches[i]),
                                          });
      if (descriptor.modifier != modifier_invalid) {
        attributes.insert(attributes.end(), {
                                              codes.modifier_lo, static_cast<EGLAttrib>(descriptor.modifier & 0xFFFFFFFFu),
                                              codes.modifier_hi, static_cast<EGLAttrib>(descriptor.modifier >> 32),
                                            });
      }
    }
    attributes.push_back(EGL_NONE);
    return attributes;
  }

  std::optional<rgb_surface> import_rgb_surface(EGLDisplay display, const surface_descriptor &descriptor) {
    auto image = create_image(display, descriptor);
    if (image == EGL_NO_IMAGE) {
      auto first_code = egl_.eglGetError();
      auto fourcc = graphics::hex32(descriptor.fourcc);
      if (descriptor.modifier == modifier_invalid) {
        BOOST_LOG(error_log) << "Couldn't import RGB Image (fourcc=0x" << fourcc << " egl=0x" << code_text(first_code) << ')';
        return std::nullopt;
      }
      auto without_modifier = descriptor;
      without_modifier.modifier = modifier_invalid;
      image = create_image(display, without_modifier);
      auto modifier = graphics::hex64(descriptor.modifier);
      if (image == EGL_NO_IMAGE) {
        auto second_code = egl_.eglGetError();
        BOOST_LOG(error_log) << "Couldn't import RGB Image (fourcc=0x" << fourcc << " modifier=0x" << modifier
                             << " egl=0x" << code_text(first_code) << " egl_no_mod=0x" << code_text(second_code) << ')';
        return std::nullopt;
      }
      BOOST_LOG(warning_log) << "DMABUF import failed with modifier (fourcc=0x" << fourcc << " modifier=0x" << modifier
                             << " egl=0x" << code_text(first_code) << "); retry without modifier succeeded";
    }

    auto texture = gl::make_textures(1);
    gl_.glBindTexture(GL_TEXTURE_2D, texture[0]);
    gl_.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, image);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    gl::check_errors(VELTRANE_GL_HERE);
    return rgb_surface {display, image, std::move(texture)};
  }

  rgb_surface create_blank_rgb_surface(const platf::img_t &frame) {
    auto texture = gl::make_textures(1);
    gl_.glBindTexture(GL_TEXTURE_2D, texture[0]);
    gl_.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, frame.width, frame.height);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);

    auto framebuffer = gl::make_framebuffers(1);
    framebuffer.attach(texture.names());
    static constexpr GLenum attachment0[] {GL_COLOR_ATTACHMENT0};
    gl_.glDrawBuffers(1, attachment0);
    static constexpr GLuint zero[] {0, 0, 0, 0};
    gl_.glClearBufferuiv(GL_COLOR, 0, zero);
    gl::check_errors(VELTRANE_GL_HERE);
    gl::release_framebuffers(framebuffer);
    gl_.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return rgb_surface {EGL_NO_DISPLAY, EGL_NO_IMAGE, std::move(texture)};
  }

  bool refresh_rgb_surface(EGLDisplay display, const img_descriptor_t &frame, std::uint64_t &sequence,
                           std::optional<rgb_surface> &surface) {
    if (frame.sequence == 0) {
      surface = create_blank_rgb_surface(frame);
    }
    else if (frame.sequence > sequence) {
      surface.reset();
      surface = import_rgb_surface(display, frame.surface);
      if (!surface) {
        return false;
      }
      sequence = frame.sequence;
    }
    return surface.has_value();
  }

  std::optional<yuv_target> import_yuv_target(EGLDisplay display, std::array<int, 4> &fds, const surface_descriptor &y,
                                              const surface_descriptor &uv) {
    auto y_image = create_image(display, y);
    EGLint y_code = y_image != EGL_NO_IMAGE ? EGL_SUCCESS : egl_.eglGetError();
    auto uv_image = create_image(display, uv);

    if (y_image == EGL_NO_IMAGE || uv_image == EGL_NO_IMAGE) {
      EGLint uv_code = EGL_SUCCESS;
      if (uv_image != EGL_NO_IMAGE) {
        destroy_image(display, uv_image);
      }
      else {
        uv_code = egl_.eglGetError();
        destroy_image(display, y_image);
      }
      BOOST_LOG(error_log) << "Couldn't import YUV target (egl_y=0x" << code_text(y_code) << " egl_uv=0x"
                           << code_text(uv_code) << ')';
      return std::nullopt;
    }

    auto textures = gl::make_textures(2);
    auto framebuffers = gl::make_framebuffers(2);
    std::array<int, 4> owned = std::exchange(fds, {-1, -1, -1, -1});

    gl_.glBindTexture(GL_TEXTURE_2D, textures[0]);
    gl_.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, y_image);
    gl_.glBindTexture(GL_TEXTURE_2D, textures[1]);
    gl_.glEGLImageTargetTexture2DOES(GL_TEXTURE_2D, uv_image);
    attach_and_clear(framebuffers, textures);
    gl::check_errors(VELTRANE_GL_HERE);
    return yuv_target {display, y_image, uv_image, std::move(textures), std::move(framebuffers), owned};
  }

  std::optional<yuv_target> create_yuv_target(int width, int height, AVPixelFormat format) {
    auto textures = gl::make_textures(2);
    auto framebuffers = gl::make_framebuffers(2);

    const auto *descriptor = av_pix_fmt_desc_get(format);
    int depth = descriptor ? descriptor->comp[0].depth : 0;
    GLenum luma_format;
    GLenum chroma_format;
    if (descriptor && depth <= 8) {
      luma_format = GL_R8;
      chroma_format = GL_RG8;
    }
    else if (descriptor && depth <= 16) {
      luma_format = GL_R16;
      chroma_format = GL_RG16;
    }
    else {
      BOOST_LOG(error_log) << "Unsupported target pixel format: " << static_cast<int>(format);
      return std::nullopt;
    }

    gl_.glBindTexture(GL_TEXTURE_2D, textures[0]);
    gl_.glTexStorage2D(GL_TEXTURE_2D, 1, luma_format, width, height);
    gl_.glBindTexture(GL_TEXTURE_2D, textures[1]);
    gl_.glTexStorage2D(GL_TEXTURE_2D, 1, chroma_format, width >> descriptor->log2_chroma_w,
                       height >> descriptor->log2_chroma_h);
    gl_.glBindTexture(GL_TEXTURE_2D, 0);
    attach_and_clear(framebuffers, textures);
    gl::check_errors(VELTRANE_GL_HERE);
    return yuv_target {EGL_NO_DISPLAY, EGL_NO_IMAGE, EGL_NO_IMAGE, std::move(textures), std::move(framebuffers),
                       {-1, -1, -1, -1}};
  }

}  // namespace egl
