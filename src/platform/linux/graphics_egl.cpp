/*
 * Opens an EGL display on a native one, checks it for the required extensions, and puts a
 * windowless OpenGL context on it that is current on the calling thread. Every EGL call goes
 * through the process-wide entry point table, so load_library must have succeeded first; otherwise
 * both creation steps log and return empty. Each resource gets an owner as soon as it is known to
 * be good, so later failures simply return. Contexts must be released before their display, since
 * destroying one still needs it.
 */
#include "graphics_egl.h"

#include "graphics_codes.h"

#include "foundation/logging.h"

#include <utility>

namespace egl {

  namespace {
    // A reference, not a copy: the table is filled later, and a copy taken here would keep its
    // null pointers.
    auto &egl_ = entry_points;

    struct platform_entry {
      native_platform platform;
      EGLenum constant;
    };
    // make_display indexes this array with the enumerator's number, so the rows must stay in the
    // order gbm 0, wayland 1, x11 2.
    constexpr platform_entry platforms[] {
      {native_platform::gbm, EGL_PLATFORM_GBM_MESA},
      {native_platform::wayland, EGL_PLATFORM_WAYLAND_KHR},
      {native_platform::x11, EGL_PLATFORM_X11_KHR},
    };

    constexpr std::string_view required_extensions[] {
      "EGL_KHR_create_context",
      "EGL_KHR_surfaceless_context",
      "EGL_EXT_image_dma_buf_import",
      "EGL_EXT_image_dma_buf_import_modifiers",
    };

    // eglQueryString returns null on failure, and a string_view must not be built from null. The
    // empty view then fails the extension check.
    std::string_view text_or_empty(const char *text) {
      return text ? std::string_view {text} : std::string_view {};
    }

    // The context is unbound first because EGL only marks a current context for deletion and keeps
    // it alive until it is no longer current. The unbinding drops whatever context is current on
    // the calling thread.
    void destroy_context(EGLDisplay display, EGLContext context) {
      egl_.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      egl_.eglDestroyContext(display, context);
    }

    const char *gl_text(GLenum name) {
      auto text = gl::entry_points.glGetString(name);
      return text ? reinterpret_cast<const char *>(text) : "";
    }
  }  // namespace

  void display_deleter::operator()(void *display) const {
    if (egl_.eglTerminate) {
      egl_.eglTerminate(display);
    }
  }

  // The source is left with EGL_NO_CONTEXT, so its destructor does nothing and the context is
  // destroyed once.
  gl_context::gl_context(gl_context &&other) noexcept:
      context_(std::exchange(other.context_, EGL_NO_CONTEXT)), display_(std::exchange(other.display_, EGL_NO_DISPLAY)) {}

  gl_context &gl_context::operator=(gl_context &&other) noexcept {
    if (this != &other) {
      // Runs before the members are overwritten, as it needs the old context together with its own
      // display. Without the self check above, it would destroy the very context being kept.
      release();
      context_ = std::exchange(other.context_, EGL_NO_CONTEXT);
      display_ = std::exchange(other.display_, EGL_NO_DISPLAY);
    }
    return *this;
  }

  gl_context::~gl_context() {
    release();
  }

  void gl_context::release() {
    if (context_ != EGL_NO_CONTEXT) {
      destroy_context(display_, context_);
      // Makes a second release a no-op.
      context_ = EGL_NO_CONTEXT;
    }
  }

  // For "EGL_a EGL_b" and the name "EGL_b": the first entry ends at 5 and differs, so five
  // characters are dropped; the next pass skips the space and compares the rest, which matches. An
  // empty name never matches, since entries have at least one character.
  bool has_extension(std::string_view extensions, std::string_view name) {
    while (!extensions.empty()) {
      auto start = extensions.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        return false;
      }
      extensions.remove_prefix(start);
      auto end = extensions.find(' ');
      // For the last entry end is npos, and substr then takes everything that remains.
      if (extensions.substr(0, end) == name) {
        return true;
      }
      if (end == std::string_view::npos) {
        return false;
      }
      extensions.remove_prefix(end);
    }
    return false;
  }

  bool check_error() {
    return egl_.eglGetError() != EGL_SUCCESS;
  }

  display_handle make_display(void *native_display, native_platform platform_index) {
    auto index = static_cast<unsigned>(platform_index);
    if (index >= std::size(platforms)) {
      BOOST_LOG(error_log) << "egl::make_display(): Index [" << index << "] not implemented";
      return {};
    }
    if (!library_loaded()) {
      BOOST_LOG(error_log) << "Couldn't open EGL display: the EGL library is not loaded";
      return {};
    }

    // The handle owns the display from here, so every return below terminates it, including those
    // before eglInitialize has succeeded.
    display_handle display {egl_.eglGetPlatformDisplay(platforms[index].constant, native_display, nullptr)};
    if (auto code = egl_.eglGetError(); code != EGL_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't open EGL display: [" << graphics::hex32(static_cast<std::uint32_t>(code)) << ']';
      return {};
    }
    // EGL may return no display without raising an error, when none matches the native one; the
    // logged code is then EGL_SUCCESS.
    if (!display) {
      BOOST_LOG(error_log) << "Couldn't open EGL display: [" << graphics::hex32(EGL_SUCCESS) << ']';
      return {};
    }

    EGLint major = 0;
    EGLint minor = 0;
    if (!egl_.eglInitialize(display.get(), &major, &minor)) {
      BOOST_LOG(error_log) << "Couldn't initialize EGL display: ["
                           << graphics::hex32(static_cast<std::uint32_t>(egl_.eglGetError())) << ']';
      return {};
    }

    auto extensions = text_or_empty(egl_.eglQueryString(display.get(), EGL_EXTENSIONS));
    auto version = text_or_empty(egl_.eglQueryString(display.get(), EGL_VERSION));
    auto vendor = text_or_empty(egl_.eglQueryString(display.get(), EGL_VENDOR));
    auto client_apis = text_or_empty(egl_.eglQueryString(display.get(), EGL_CLIENT_APIS));
    BOOST_LOG(debug_log) << "EGL: [" << vendor << "]: version [" << version << ']';
    BOOST_LOG(debug_log) << "API's supported: [" << client_apis << ']';

    // Whole names only: a substring search would take
    // "EGL_EXT_image_dma_buf_import_modifiers" for "EGL_EXT_image_dma_buf_import".
    for (auto name : required_extensions) {
      if (!has_extension(extensions, name)) {
        BOOST_LOG(error_log) << "Missing extension: [" << name << ']';
        return {};
      }
    }
    return display;
  }

  std::optional<gl_context> create_gl_context(EGLDisplay display) {
    if (!library_loaded()) {
      BOOST_LOG(error_log) << "Couldn't create EGL context: the EGL library is not loaded";
      return std::nullopt;
    }

    static constexpr EGLint config_attributes[] {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!egl_.eglChooseConfig(display, config_attributes, &config, 1, &count)) {
      BOOST_LOG(error_log) << "Couldn't set config attributes: ["
                           << graphics::hex32(static_cast<std::uint32_t>(egl_.eglGetError())) << ']';
      return std::nullopt;
    }
    // A successful call may still match nothing, and leave the config unset.
    if (count < 1) {
      BOOST_LOG(error_log) << "Couldn't find an EGL config with OpenGL support";
      return std::nullopt;
    }

    // The bound API is per-thread state that eglCreateContext reads. EGL starts with OpenGL ES, so
    // without this call the version 3 below would ask for an ES context.
    if (!egl_.eglBindAPI(EGL_OPENGL_API)) {
      BOOST_LOG(error_log) << "Couldn't bind API: [" << graphics::hex32(static_cast<std::uint32_t>(egl_.eglGetError()))
                           << ']';
      return std::nullopt;
    }

    static constexpr EGLint context_attributes[] {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    auto context = egl_.eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (auto code = egl_.eglGetError(); code != EGL_SUCCESS) {
      BOOST_LOG(error_log) << "Couldn't create EGL context: [" << graphics::hex32(static_cast<std::uint32_t>(code)) << ']';
      // No gl_context owns the handle yet, so a context returned along with an error is destroyed
      // by hand.
      if (context != EGL_NO_CONTEXT) {
        destroy_context(display, context);
      }
      return std::nullopt;
    }
    // From here the record releases the context on every failure.
    gl_context result {context, display};

    // Binding without surfaces relies on EGL_KHR_surfaceless_context, which make_display has
    // checked; a display opened elsewhere must offer it too.
    if (!egl_.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      BOOST_LOG(error_log) << "Couldn't make current display";
      return std::nullopt;
    }

    // Must follow eglMakeCurrent: the loader ends by querying GL_VERSION, which needs a current
    // context.
    if (gl::load_entry_points()) {
      BOOST_LOG(error_log) << "Couldn't load OpenGL library";
      return std::nullopt;
    }

    BOOST_LOG(debug_log) << "GL: vendor: " << gl_text(GL_VENDOR);
    BOOST_LOG(debug_log) << "GL: renderer: " << gl_text(GL_RENDERER);
    BOOST_LOG(debug_log) << "GL: version: " << gl_text(GL_VERSION);
    BOOST_LOG(debug_log) << "GL: shader: " << gl_text(GL_SHADING_LANGUAGE_VERSION);

    // GL assumes rows aligned to 4 bytes by default: a 5-pixel row of one byte each would be read
    // 8 bytes apart instead of 5. The setting belongs to the context, so each new one needs it.
    gl::entry_points.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    return result;
  }

  std::optional<gl_display> open_gl_display(void *native_display, native_platform platform_index) {
    auto display = make_display(native_display, platform_index);
    if (!display) {
      return std::nullopt;
    }
    auto context = create_gl_context(display.get());
    if (!context) {
      return std::nullopt;
    }
    // Moving the handle leaves the EGLDisplay value unchanged, so the copy inside the context
    // stays valid.
    return gl_display {std::move(display), std::move(*context)};
  }

}  // namespace egl
