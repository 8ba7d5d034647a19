// Mesa keeps allocations for the life of the process (its driver's shader
// caches, the LLVM back-end of the software rasteriser); they are not ours.
// The driver is pinned in memory, so that a leak report can still name it
// after EGL unloads it at eglTerminate.

#include <dlfcn.h>

extern "C" const char *__lsan_default_suppressions() {
  return "leak:libEGL_mesa.so\n"
         "leak:libgallium\n"
         "leak:swrast_dri.so\n"
         "leak:libLLVM\n"
         "leak:libglapi.so\n"
         "leak:libGLX_mesa.so\n"
         // gbm_device_destroy leaves the name of the driver it looked up on a
         // descriptor that is no DRM device.
         "leak:libgbm.so\n";
}

namespace {
  [[maybe_unused]] void *const pinned_driver =
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}  // namespace
