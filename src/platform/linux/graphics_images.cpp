#include "graphics_images.h"

#include <unistd.h>

namespace egl {
  img_descriptor_t::~img_descriptor_t() {
    reset();
  }

  void img_descriptor_t::reset() {
    for (auto &fd : surface.fds) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
  }
}  // namespace egl
