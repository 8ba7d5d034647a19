#pragma once
// Stands for GBM in the frame grabber: a buffer object is a memfd of
// stride x height bytes, and every descriptor handed out for it is a
// duplicate the grabber must close. Installed for the object's lifetime.

#include "platform/linux/wayland_frame_grabber.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

  class memfd_allocator {
  public:
    static constexpr const char *buffer_name = "veltrane-test-bo";

    memfd_allocator(): saved_(wl::gbm) {
      devices_created = devices_destroyed = buffers_created = buffers_destroyed = 0;
      fail_buffers = fail_descriptors = false;
      wl::gbm = {&create_device, &destroy_device, &create_buffer, &buffer_fd, &buffer_stride, &buffer_modifier,
                 &destroy_buffer};
    }
    ~memfd_allocator() { wl::gbm = saved_; }
    memfd_allocator(const memfd_allocator &) = delete;
    memfd_allocator &operator=(const memfd_allocator &) = delete;

    // Descriptors of this process that still refer to a buffer object.
    static int open_buffers() {
      int open = 0;
      for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().find(buffer_name) != std::string::npos) {
          ++open;
        }
      }
      return open;
    }

    inline static int devices_created = 0;
    inline static int devices_destroyed = 0;
    inline static int buffers_created = 0;
    inline static int buffers_destroyed = 0;
    inline static bool fail_buffers = false;
    inline static bool fail_descriptors = false;

  private:
    struct buffer {
      int memfd;
      std::uint32_t stride;
    };

    static ::gbm_device *create_device(int) {
      ++devices_created;
      return reinterpret_cast<::gbm_device *>(new int {0});
    }
    static void destroy_device(::gbm_device *device) {
      ++devices_destroyed;
      delete reinterpret_cast<int *>(device);
    }
    static ::gbm_bo *create_buffer(::gbm_device *, std::uint32_t width, std::uint32_t height, std::uint32_t,
                                   std::uint32_t) {
      if (fail_buffers) {
        return nullptr;
      }
      int fd = ::memfd_create(buffer_name, MFD_CLOEXEC);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(width) * 4 * height)) {
        return nullptr;
      }
      ++buffers_created;
      return reinterpret_cast<::gbm_bo *>(new buffer {fd, width * 4});
    }
    static int buffer_fd(::gbm_bo *bo) {
      return fail_descriptors ? -1 : ::fcntl(reinterpret_cast<buffer *>(bo)->memfd, F_DUPFD_CLOEXEC, 0);
    }
    static std::uint32_t buffer_stride(::gbm_bo *bo) { return reinterpret_cast<buffer *>(bo)->stride; }
    static std::uint64_t buffer_modifier(::gbm_bo *) { return 0; }
    static void destroy_buffer(::gbm_bo *bo) {
      ++buffers_destroyed;
      auto state = reinterpret_cast<buffer *>(bo);
      ::close(state->memfd);
      delete state;
    }

    wl::gbm_calls saved_;
  };

}  // namespace test_support
