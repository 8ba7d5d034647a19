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
#include <utility>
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

  // Image creation from a script, for the paths past a successful import:
  // each eglCreateImage takes the next answer, and a null answer (or none
  // left) makes the real call, which fails on this platform. The fake images
  // are never handed to GL: binding one to a texture does nothing.
  class scripted_egl_images {
  public:
    // Call after the EGL library is loaded (loading fills the slots afresh).
    scripted_egl_images():
        create_ {egl::entry_points.eglCreateImage, &create}, destroy_ {egl::entry_points.eglDestroyImage, &destroy} {
      answers.clear();
      destroyed.clear();
      attributes.clear();
      calls = 0;
    }

    // Call once the context is made (making it fills the GL slots afresh).
    void bind_images_to_nothing() {
      bind_.emplace(gl::entry_points.glEGLImageTargetTexture2DOES, &bind_to_texture);
    }

    static EGLImage fake(std::uintptr_t n) { return reinterpret_cast<EGLImage>(n); }

    // The next `count` calls succeed.
    static void succeed_next(int count) {
      for (int i = 0; i < count; ++i) {
        answers.push_back(fake(0x100 + answers.size() + static_cast<std::size_t>(calls)));
      }
    }

    inline static std::vector<EGLImage> answers;
    inline static std::vector<EGLImage> destroyed;
    inline static std::vector<std::vector<EGLAttrib>> attributes;
    inline static int calls = 0;

  private:
    static EGLImage EGLAPIENTRY create(EGLDisplay display, EGLContext context, EGLenum target, EGLClientBuffer buffer,
                                       const EGLAttrib *list) {
      ++calls;
      std::vector<EGLAttrib> copy;
      for (auto *a = list; *a != EGL_NONE; a += 2) {
        copy.insert(copy.end(), {a[0], a[1]});
      }
      attributes.push_back(copy);
      EGLImage answer = nullptr;
      if (!answers.empty()) {
        answer = answers.front();
        answers.erase(answers.begin());
      }
      if (answer) {
        return answer;
      }
      return reinterpret_cast<PFNEGLCREATEIMAGEPROC>(egl::entry_points.eglGetProcAddress("eglCreateImage"))(
        display, context, target, buffer, list);
    }
    static EGLBoolean EGLAPIENTRY destroy(EGLDisplay, EGLImage image) {
      destroyed.push_back(image);
      return EGL_TRUE;
    }
    static void APIENTRY bind_to_texture(GLenum, void *) {}

    scoped_entry_point<PFNEGLCREATEIMAGEPROC> create_;
    scoped_entry_point<PFNEGLDESTROYIMAGEPROC> destroy_;
    std::optional<scoped_entry_point<gl::egl_image_target_texture_proc>> bind_;
  };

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
