// EGL displays and the OpenGL context on Mesa's software rasteriser, with
// fakes in single entry points for the failures Mesa does not produce.

#include "gpu_context_fixture.h"

#include "support/log_capture.h"

#include <cstring>
#include <string>

using test_support::gl_context_test;
using test_support::open_x11_egl_display;
using test_support::scoped_entry_point;

namespace {

  // Whole names of a space-separated list, never a prefix of a longer one.
  TEST(EglExtensions, MatchWholeNamesOnly) {
    struct extension_case {
      const char *list;
      const char *name;
      bool found;
    };
    const extension_case cases[] {
      {"EGL_KHR_create_context EGL_KHR_surfaceless_context", "EGL_KHR_create_context", true},
      {"EGL_KHR_surfaceless_context EGL_KHR_create_context", "EGL_KHR_create_context", true},
      {"  EGL_KHR_create_context  ", "EGL_KHR_create_context", true},
      {"EGL_KHR_create_context_no_error", "EGL_KHR_create_context", false},
      {"EGL_EXT_image_dma_buf_import_modifiers", "EGL_EXT_image_dma_buf_import", false},
      {"XEGL_KHR_create_context", "EGL_KHR_create_context", false},
      {"", "EGL_KHR_create_context", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(egl::has_extension(c.list, c.name), c.found) << '"' << c.list << "\" / " << c.name;
    }
  }

  TEST(EglDisplay, UnknownPlatformIndexFailsWithoutCallingEgl) {
    log_capture log;
    auto display = egl::make_display(nullptr, static_cast<egl::native_platform>(3));
    EXPECT_FALSE(display);
    EXPECT_TRUE(log.contains("Error: egl::make_display(): Index [3] not implemented"));
  }

  class EglDisplayOnX11: public ::testing::Test {
  protected:
    void SetUp() override {
      server_ = std::make_unique<test_support::xvfb_server>(false, "320x240x24");
      ASSERT_TRUE(server_->running());
      ASSERT_NE(egl::load_library(), 0);
    }
    std::unique_ptr<test_support::xvfb_server> server_;
  };

  // The X11 platform of Mesa does not import DMA-BUFs: the host's check refuses it.
  TEST_F(EglDisplayOnX11, RealDisplayLacksDmaBufImport) {
    log_capture log;
    auto display = egl::make_display(EGL_DEFAULT_DISPLAY, egl::native_platform::x11);
    EXPECT_FALSE(display);
    EXPECT_TRUE(log.contains("Error: Missing extension: [EGL_EXT_image_dma_buf_import]"));
  }

  const char *faked_extensions = "";
  int terminate_calls = 0;

  const char *EGLAPIENTRY fake_query_string(EGLDisplay display, EGLint name) {
    if (name == EGL_EXTENSIONS) {
      return faked_extensions;
    }
    return egl::entry_points.eglGetProcAddress
             ? reinterpret_cast<PFNEGLQUERYSTRINGPROC>(egl::entry_points.eglGetProcAddress("eglQueryString"))(display, name)
             : "";
  }

  EGLBoolean EGLAPIENTRY counting_terminate(EGLDisplay display) {
    ++terminate_calls;
    return reinterpret_cast<PFNEGLTERMINATEPROC>(egl::entry_points.eglGetProcAddress("eglTerminate"))(display);
  }

  // The display's extension list decides, checked in order by whole names.
  TEST_F(EglDisplayOnX11, RequiredExtensionsAreCheckedByWholeName) {
    struct list_case {
      const char *extensions;
      const char *missing;  // null: the display is made
    };
    const list_case cases[] {
      {"EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers"},
      {"EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import_modifiers", "EGL_EXT_image_dma_buf_import"},
      {"EGL_KHR_create_context_no_error EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import "
       "EGL_EXT_image_dma_buf_import_modifiers",
       "EGL_KHR_create_context"},
      {"EGL_EXT_image_dma_buf_import_modifiers EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import "
       "EGL_KHR_create_context",
       nullptr},
    };
    scoped_entry_point query {egl::entry_points.eglQueryString, &fake_query_string};
    scoped_entry_point terminate {egl::entry_points.eglTerminate, &counting_terminate};
    for (const auto &c : cases) {
      faked_extensions = c.extensions;
      terminate_calls = 0;
      log_capture log;
      {
        auto display = egl::make_display(EGL_DEFAULT_DISPLAY, egl::native_platform::x11);
        EXPECT_EQ(static_cast<bool>(display), c.missing == nullptr) << c.extensions;
        if (c.missing) {
          EXPECT_TRUE(log.contains(std::string {"Error: Missing extension: ["} + c.missing + "]")) << log.text();
          EXPECT_EQ(terminate_calls, 1) << "a refused display is terminated";
        }
      }
      EXPECT_EQ(terminate_calls, 1) << "every display is terminated once";
    }
  }

  // Mesa's surfaceless platform offers no config for desktop OpenGL: the
  // call succeeds with a count of 0, which must not make a context.
  TEST(EglContext, NoMatchingConfigMakesNoContext) {
    ASSERT_NE(egl::load_library(), 0);
    auto &egl_ = egl::entry_points;
    auto display = egl_.eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    ASSERT_NE(display, EGL_NO_DISPLAY);
    EGLint major, minor;
    ASSERT_TRUE(egl_.eglInitialize(display, &major, &minor));
    log_capture log;
    EXPECT_FALSE(egl::create_gl_context(display));
    EXPECT_TRUE(log.contains("Error: Couldn't find an EGL config with OpenGL support"));
    egl_.eglTerminate(display);
  }

  TEST_F(gl_context_test, ContextIsCurrentWithTightUnpacking) {
    EXPECT_EQ(egl::entry_points.eglGetProcAddress("eglGetCurrentContext") != nullptr, true);
    auto current = reinterpret_cast<PFNEGLGETCURRENTCONTEXTPROC>(egl::entry_points.eglGetProcAddress("eglGetCurrentContext"));
    EXPECT_EQ(current(), context_->context());
    EXPECT_EQ(context_->display(), display_);
    GLint alignment = 0;
    gl::entry_points.glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 1);
  }

  TEST_F(gl_context_test, ReleasingTheContextLeavesNoneCurrent) {
    auto current = reinterpret_cast<PFNEGLGETCURRENTCONTEXTPROC>(egl::entry_points.eglGetProcAddress("eglGetCurrentContext"));
    context_.reset();
    EXPECT_EQ(current(), EGL_NO_CONTEXT);
  }

  int destroy_context_calls = 0;
  EGLBoolean EGLAPIENTRY refuse_current_context(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    if (context != EGL_NO_CONTEXT) {
      return EGL_FALSE;
    }
    return reinterpret_cast<PFNEGLMAKECURRENTPROC>(egl::entry_points.eglGetProcAddress("eglMakeCurrent"))(display, draw,
                                                                                                     read, context);
  }
  EGLBoolean EGLAPIENTRY counting_destroy_context(EGLDisplay display, EGLContext context) {
    ++destroy_context_calls;
    return reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(egl::entry_points.eglGetProcAddress("eglDestroyContext"))(display,
                                                                                                           context);
  }
  EGLint fake_error_code = EGL_SUCCESS;
  EGLint EGLAPIENTRY fake_get_error() {
    return std::exchange(fake_error_code, EGL_SUCCESS);
  }
  EGLBoolean EGLAPIENTRY refuse_config(EGLDisplay, const EGLint *, EGLConfig *, EGLint, EGLint *) {
    fake_error_code = EGL_BAD_MATCH;
    return EGL_FALSE;
  }

  TEST_F(gl_context_test, FailingMakeCurrentDestroysTheNewContextAndKeepsTheDisplay) {
    scoped_entry_point make_current {egl::entry_points.eglMakeCurrent, &refuse_current_context};
    scoped_entry_point destroy {egl::entry_points.eglDestroyContext, &counting_destroy_context};
    destroy_context_calls = 0;
    log_capture log;
    EXPECT_FALSE(egl::create_gl_context(display_));
    EXPECT_TRUE(log.contains("Error: Couldn't make current display"));
    EXPECT_EQ(destroy_context_calls, 1);
    EXPECT_NE(egl::entry_points.eglQueryString(display_, EGL_VERSION), nullptr) << "the display stays open";
  }

  TEST_F(gl_context_test, EglCodesAreEightUpperCaseDigits) {
    scoped_entry_point choose {egl::entry_points.eglChooseConfig, &refuse_config};
    scoped_entry_point error {egl::entry_points.eglGetError, &fake_get_error};
    log_capture log;
    EXPECT_FALSE(egl::create_gl_context(display_));
    EXPECT_TRUE(log.contains("Error: Couldn't set config attributes: [00003009]")) << log.text();
  }

  // Both or neither: a display whose context cannot be made is closed again
  // before the caller hears of the failure.
  TEST_F(EglDisplayOnX11, GlDisplayComesWithItsContextOrNotAtAll) {
    faked_extensions = "EGL_KHR_create_context EGL_KHR_surfaceless_context EGL_EXT_image_dma_buf_import "
                       "EGL_EXT_image_dma_buf_import_modifiers";
    scoped_entry_point query {egl::entry_points.eglQueryString, &fake_query_string};
    scoped_entry_point terminate {egl::entry_points.eglTerminate, &counting_terminate};
    terminate_calls = 0;
    {
      auto gl = egl::open_gl_display(EGL_DEFAULT_DISPLAY, egl::native_platform::x11);
      ASSERT_TRUE(gl);
      EXPECT_EQ(gl->context.display(), gl->display.get());
      EXPECT_NE(gl->context.context(), EGL_NO_CONTEXT);
      EXPECT_EQ(terminate_calls, 0);
    }
    EXPECT_EQ(terminate_calls, 1);

    scoped_entry_point choose {egl::entry_points.eglChooseConfig, &refuse_config};
    terminate_calls = 0;
    log_capture log;
    EXPECT_FALSE(egl::open_gl_display(EGL_DEFAULT_DISPLAY, egl::native_platform::x11));
    EXPECT_TRUE(log.contains("Error: Couldn't set config attributes")) << log.text();
    EXPECT_EQ(terminate_calls, 1) << "the display without a context is closed";
  }

  std::vector<GLenum> pending_gl_errors;
  GLenum APIENTRY fake_gl_error() {
    if (pending_gl_errors.empty()) {
      return GL_NO_ERROR;
    }
    auto code = pending_gl_errors.front();
    pending_gl_errors.erase(pending_gl_errors.begin());
    return code;
  }

  TEST_F(gl_context_test, EveryPendingGlErrorIsLoggedInOrder) {
    scoped_entry_point get_error {gl::entry_points.glGetError, &fake_gl_error};
    pending_gl_errors = {GL_INVALID_ENUM, GL_INVALID_OPERATION, GL_OUT_OF_MEMORY};
    log_capture log;
    gl::check_errors("here.cpp:12");
    auto text = log.text();
    auto first = text.find("Error: GL: here.cpp:12: [00000500]");
    auto second = text.find("Error: GL: here.cpp:12: [00000502]");
    auto third = text.find("Error: GL: here.cpp:12: [00000505]");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    log_capture quiet;
    gl::check_errors("here.cpp:13");
    EXPECT_EQ(quiet.text(), "");
  }

  TEST_F(gl_context_test, RealGlErrorIsReportedAtTheCheckpoint) {
    gl::entry_points.glBindTexture(0x1234, 0);
    log_capture log;
    gl::check_errors("bind.cpp:1");
    EXPECT_TRUE(log.contains("Error: GL: bind.cpp:1: [00000500]")) << log.text();
  }

}  // namespace
