// Mesa keeps allocations for the life of the process (its driver's shader
// caches, the LLVM back-end of the software rasteriser); they are not ours.
// The driver is pinned in memory, so that a leak report can still name it
// after EGL unloads it at eglTerminate.
// The software rasteriser draws on the calling thread: its worker threads
// would still be running at exit, where LeakSanitizer's stop-the-world pass
// has been seen to crash on them (after every test had passed).

#include <dlfcn.h>

#include <cstdlib>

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
  [[maybe_unused]] const int rasteriser_threads = setenv("LP_NUM_THREADS", "0", 0);
  [[maybe_unused]] void *const pinned_driver =
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}  // namespace
