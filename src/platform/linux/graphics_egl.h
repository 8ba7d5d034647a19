#pragma once
// EGL displays on a native display of the GBM, Wayland or X11 platform, and
// the windowless OpenGL 3 context that the import and conversion paths work
// under. A user owns the display and context it makes; the context is
// current only on the thread that made it.

#include "graphics_entry_points.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace egl {

  enum class native_platform : std::uint8_t {
    gbm = 0,
    wayland = 1,
    x11 = 2,
  };

  struct display_deleter {
    void operator()(void *display) const;
  };
  // Terminated when released.
  using display_handle = std::unique_ptr<void, display_deleter>;

  class gl_context {
  public:
    gl_context(EGLContext context, EGLDisplay display): context_(context), display_(display) {}
    gl_context(gl_context &&other) noexcept;
    gl_context &operator=(gl_context &&other) noexcept;
    // Makes no context current on the display, then destroys the context:
    // release it while its display is open.
    ~gl_context();

    EGLContext context() const { return context_; }
    EGLDisplay display() const { return display_; }

  private:
    void release();
    EGLContext context_ = EGL_NO_CONTEXT;
    EGLDisplay display_ = EGL_NO_DISPLAY;
  };

  // An initialised display that offers the four extensions the GPU paths
  // need; empty after one log line.
  display_handle make_display(void *native_display, native_platform platform_index);

  // An OpenGL 3 context on the display (which stays the caller's), current
  // on this thread without a surface, with the GL entry points loaded and an
  // unpack alignment of 1; empty after one log line.
  std::optional<gl_context> create_gl_context(EGLDisplay display);

  // A display on the native one with a context on it: the GPU paths need
  // both or neither, so a failed context closes the display again.
  struct gl_display {
    display_handle display;
    gl_context context;  // after the display, so it is released first
  };
  std::optional<gl_display> open_gl_display(void *native_display, native_platform platform_index);

  // True when EGL has an error pending; reading it clears it.
  bool check_error();

  // Whether the space-separated list names the extension as a whole entry.
  bool has_extension(std::string_view extensions, std::string_view name);

}  // namespace egl
