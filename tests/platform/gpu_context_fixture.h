#pragma once
// OpenGL on Mesa's software rasteriser: a private Xvfb, an EGL display on its
// X11 platform (opened here: it lacks the DMA-BUF import the host's own
// displays insist on) and the host's OpenGL context current on this thread.
// Also a way to put a fake into one slot of the EGL or GL entry points.

#include <gtest/gtest.h>

#include "xvfb_server.h"

#include "platform/linux/graphics_egl.h"
#include "platform/linux/graphics_gl.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace test_support {

  // Puts a fake into one slot for the lifetime of the object.
  template <class Slot>
  class scoped_entry_point {
  public:
    scoped_entry_point(Slot &slot, Slot fake): slot_(slot), saved_(slot) { slot_ = fake; }
    ~scoped_entry_point() { slot_ = saved_; }
    scoped_entry_point(const scoped_entry_point &) = delete;
    scoped_entry_point &operator=(const scoped_entry_point &) = delete;
    Slot original() const { return saved_; }

  private:
    Slot &slot_;
    Slot saved_;
  };

  // An initialised EGL display on the private X server, or EGL_NO_DISPLAY.
  inline EGLDisplay open_x11_egl_display() {
    if (!egl::load_library()) {
      return EGL_NO_DISPLAY;
    }
    auto &egl_ = egl::entry_points;
    auto display = egl_.eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
      return EGL_NO_DISPLAY;
    }
    EGLint major, minor;
    if (!egl_.eglInitialize(display, &major, &minor)) {
      return EGL_NO_DISPLAY;
    }
    return display;
  }

  class gl_context_test: public ::testing::Test {
  protected:
    // Loading fills the EGL entry points: fixtures built on this one put
    // their fakes in only after it.
    gl_context_test() { egl::load_library(); }

    void SetUp() override {
      server_ = std::make_unique<xvfb_server>(false, "640x480x24");
      ASSERT_TRUE(server_->running()) << "Xvfb did not start";
      display_ = open_x11_egl_display();
      ASSERT_NE(display_, EGL_NO_DISPLAY) << "no EGL display on the X server";
      context_ = egl::create_gl_context(display_);
      ASSERT_TRUE(context_) << "no OpenGL context";
    }

    void TearDown() override {
      context_.reset();
      if (display_ != EGL_NO_DISPLAY) {
        egl::entry_points.eglTerminate(display_);
      }
      server_.reset();
    }

    // Bytes of one texture level, read back as the given format and type.
    static std::vector<std::uint8_t> read_texture(GLuint texture, int width, int height, GLenum format, GLenum type,
                                                  int bytes_per_pixel) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * bytes_per_pixel);
      gl::entry_points.glPixelStorei(GL_PACK_ALIGNMENT, 1);
      gl::entry_points.glGetTextureSubImage(texture, 0, 0, 0, 0, width, height, 1, format, type,
                                            static_cast<GLsizei>(bytes.size()), bytes.data());
      return bytes;
    }

    static GLint texture_parameter(GLuint texture, GLenum parameter) {
      GLint value = 0;
      gl::entry_points.glBindTexture(GL_TEXTURE_2D, texture);
      gl::entry_points.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, parameter, &value);
      gl::entry_points.glBindTexture(GL_TEXTURE_2D, 0);
      return value;
    }

    std::unique_ptr<xvfb_server> server_;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    std::optional<egl::gl_context> context_;
  };

}  // namespace test_support
