#include "graphics_entry_points.h"

#include "platform/dynamic_library.h"

#include <mutex>

namespace egl {

  entry_point_table entry_points;

  namespace {
    std::mutex load_mutex;
    bool loaded = false;
  }  // namespace

  int load_library() {
    std::lock_guard lock {load_mutex};
    if (loaded) {
      return 1;
    }
    // The handle stays open for the life of the process: contexts made
    // through it may outlive any caller.
    static platf::library_handle_t handle = platf::load_first_library({"libEGL.so.1", "libEGL.so"});
    if (!handle) {
      return 0;
    }
    entry_point_table table;
    if (platf::load_library_symbols(handle, {platf::library_symbol("eglGetProcAddress", table.eglGetProcAddress)}, true)) {
      return 0;
    }
    bool complete = true;
#define VELTRANE_EGL_RESOLVE(name, type)                                           \
  table.name = reinterpret_cast<type>(table.eglGetProcAddress(#name));            \
  complete = complete && table.name != nullptr;
    VELTRANE_EGL_ENTRY_POINTS(VELTRANE_EGL_RESOLVE)
#undef VELTRANE_EGL_RESOLVE
    if (!complete) {
      return 0;
    }
    entry_points = table;
    loaded = true;
    return 1;
  }

  bool library_loaded() {
    std::lock_guard lock {load_mutex};
    return loaded;
  }

}  // namespace egl

namespace gl {

  entry_point_table entry_points;

  namespace {
    // Two threads making contexts at once would otherwise write the table together.
    std::mutex refill_mutex;
  }  // namespace

  int load_entry_points() {
    std::lock_guard lock {refill_mutex};
    auto get_proc_address = egl::entry_points.eglGetProcAddress;
    if (!get_proc_address) {
      return -1;
    }
#define VELTRANE_GL_RESOLVE(name, type) entry_points.name = reinterpret_cast<type>(get_proc_address(#name));
    VELTRANE_GL_ENTRY_POINTS(VELTRANE_GL_RESOLVE)
#undef VELTRANE_GL_RESOLVE
    if (!entry_points.glGetString || !entry_points.glGetString(GL_VERSION)) {
      return -1;
    }
    return 0;
  }

}  // namespace gl
