#include "wayland_test_compositor.h"

#include "support/temp_directory.h"

#include <wayland-server.h>

#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "wlr-screencopy-unstable-v1-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <drm_fourcc.h>
#include <mutex>
#include <thread>

namespace test_support {

  namespace {
    constexpr std::uint32_t shm_format_xrgb8888 = 1;

    int listen_at(const std::string &path) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) ||
          ::listen(fd, 16)) {
        if (fd >= 0) {
          ::close(fd);
        }
        return -1;
      }
      return fd;
    }
  }  // namespace

  struct test_compositor::impl {
    struct output_state {
      impl *owner;
      std::size_t index;
    };

    struct params_state {
      impl *owner;
      int fd = -1;
      std::uint32_t offset = 0;
      std::uint32_t stride = 0;
    };

    struct buffer_state {
      impl *owner;
      int fd;
      std::uint32_t offset;
      std::uint32_t stride;
      std::int32_t width;
      std::int32_t height;
    };

    struct frame_state {
      impl *owner;
      frame_plan plan;
      wl_resource *resource = nullptr;
      wl_event_source *timer = nullptr;
      bool copied = false;
      bool ended = false;
    };

    compositor_settings settings;
    temp_directory directory {"veltrane-wayland"};
    std::string socket;
    wl_display *display = nullptr;
    wl_event_loop *loop = nullptr;
    std::vector<std::unique_ptr<output_state>> outputs;
    std::thread thread;
    std::atomic<bool> stop {false};

    mutable std::mutex mutex;
    std::deque<frame_plan> plans;
    compositor_record record;
    int params_failures_due = 0;

    explicit impl(compositor_settings s): settings(std::move(s)) {}

    template <class F>
    void note(F change) {
      std::lock_guard lock {mutex};
      change(record);
    }

    // Output globals and their events.
    static void bind_output(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      static const struct wl_output_interface implementation {
        .release = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
      };
      auto state = static_cast<output_state *>(data);
      const auto &output = state->owner->settings.outputs[state->index];
      auto resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &implementation, state, nullptr);
      wl_output_send_geometry(resource, output.x, output.y, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "test", "test",
                              WL_OUTPUT_TRANSFORM_NORMAL);
      // Earlier modes claim to be current; the last one sent does not.
      for (auto [width, height] : output.earlier_modes) {
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, width, height, 60000);
      }
      wl_output_send_mode(resource, output.earlier_modes.empty() ? WL_OUTPUT_MODE_CURRENT : 0, output.width,
                          output.height, 60000);
      if (version >= 2) {
        wl_output_send_scale(resource, 1);
        wl_output_send_done(resource);
      }
    }

    static void bind_output_manager(wl_client *client, void *, std::uint32_t version, std::uint32_t id) {
      static const struct zxdg_output_manager_v1_interface implementation {
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
        .get_xdg_output = &get_xdg_output,
      };
      auto resource = wl_resource_create(client, &zxdg_output_manager_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &implementation, nullptr, nullptr);
    }

    static void get_xdg_output(wl_client *client, wl_resource *manager, std::uint32_t id, wl_resource *output_resource) {
      static const struct zxdg_output_v1_interface implementation {
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
      };
      auto version = wl_resource_get_version(manager);
      auto resource = wl_resource_create(client, &zxdg_output_v1_interface, version, id);
      wl_resource_set_implementation(resource, &implementation, nullptr, nullptr);
      auto state = static_cast<output_state *>(wl_resource_get_user_data(output_resource));
      const auto &output = state->owner->settings.outputs[state->index];
      zxdg_output_v1_send_logical_position(resource, output.x, output.y);
      zxdg_output_v1_send_logical_size(resource, output.width, output.height);
      if (version >= 2) {
        if (!output.name.empty()) {
          zxdg_output_v1_send_name(resource, output.name.c_str());
        }
        zxdg_output_v1_send_description(resource, output.description.c_str());
      }
      if (version < 3) {
        zxdg_output_v1_send_done(resource);
      }
      if (wl_resource_get_version(output_resource) >= 2) {
        wl_output_send_done(output_resource);
      }
    }

    // Screencopy.
    static void bind_screencopy(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      static const struct zwlr_screencopy_manager_v1_interface implementation {
        .capture_output = &capture_output,
        .capture_output_region = [](wl_client *client, wl_resource *manager, std::uint32_t frame, std::int32_t cursor,
                                    wl_resource *output, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t) { capture_output(client, manager, frame, cursor, output); },
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
      };
      auto resource = wl_resource_create(client, &zwlr_screencopy_manager_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &implementation, data, nullptr);
    }

    static void capture_output(wl_client *client, wl_resource *manager, std::uint32_t id, std::int32_t overlay_cursor,
                               wl_resource *output_resource) {
      static const struct zwlr_screencopy_frame_v1_interface implementation {
        .copy = &copy,
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
        .copy_with_damage = &copy,
      };
      auto self = static_cast<impl *>(wl_resource_get_user_data(manager));
      auto version = wl_resource_get_version(manager);
      auto frame = new frame_state {self, {}};
      {
        std::lock_guard lock {self->mutex};
        if (!self->plans.empty()) {
          frame->plan = self->plans.front();
          self->plans.pop_front();
        }
        if (frame->plan.end == frame_plan::ending::params_failed) {
          ++self->params_failures_due;
        }
        ++self->record.captures;
        self->record.overlay_cursor.push_back(overlay_cursor);
      }
      frame->resource = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
      wl_resource_set_implementation(frame->resource, &implementation, frame, &destroy_frame);

      auto output = static_cast<output_state *>(wl_resource_get_user_data(output_resource));
      const auto &geometry = self->settings.outputs[output->index];
      auto width = frame->plan.width ? frame->plan.width : geometry.width;
      auto height = frame->plan.height ? frame->plan.height : geometry.height;
      // Before version 3 a frame offers one shared-memory buffer and nothing else.
      if (frame->plan.offer_shm || version < 3) {
        zwlr_screencopy_frame_v1_send_buffer(frame->resource, shm_format_xrgb8888, width, height, width * 4);
      }
      if (version >= 3) {
        if (frame->plan.offer_dmabuf) {
          zwlr_screencopy_frame_v1_send_linux_dmabuf(frame->resource, DRM_FORMAT_XRGB8888, width, height);
        }
        zwlr_screencopy_frame_v1_send_buffer_done(frame->resource);
      }
    }

    static void paint(const buffer_state &buffer, std::uint32_t colour) {
      auto length = static_cast<std::size_t>(buffer.offset) + std::size_t {buffer.stride} * buffer.height;
      void *mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.fd, 0);
      if (mapped == MAP_FAILED) {
        return;
      }
      auto bytes = static_cast<std::uint8_t *>(mapped) + buffer.offset;
      for (std::int32_t y = 0; y < buffer.height; ++y) {
        for (std::int32_t x = 0; x < buffer.width; ++x) {
          std::memcpy(bytes + std::size_t {buffer.stride} * y + std::size_t(x) * 4, &colour, 4);
        }
      }
      ::munmap(mapped, length);
    }

    static void copy(wl_client *, wl_resource *resource, wl_resource *buffer_resource) {
      auto frame = static_cast<frame_state *>(wl_resource_get_user_data(resource));
      auto self = frame->owner;
      frame->copied = true;
      self->note([](compositor_record &r) { ++r.copies; });
      if (auto buffer = static_cast<buffer_state *>(wl_resource_get_user_data(buffer_resource))) {
        paint(*buffer, self->settings.colour);
      }
      if (frame->plan.end == frame_plan::ending::never) {
        return;
      }
      if (frame->plan.delay.count() == 0) {
        end_frame(frame);
        return;
      }
      frame->timer = wl_event_loop_add_timer(self->loop, &on_timer, frame);
      wl_event_source_timer_update(frame->timer, static_cast<int>(frame->plan.delay.count()));
    }

    static int on_timer(void *data) {
      end_frame(static_cast<frame_state *>(data));
      return 0;
    }

    static void end_frame(frame_state *frame) {
      frame->ended = true;
      frame->owner->note([](compositor_record &r) { ++r.frames_ended; });
      if (frame->plan.end == frame_plan::ending::failed) {
        zwlr_screencopy_frame_v1_send_failed(frame->resource);
        return;
      }
      zwlr_screencopy_frame_v1_send_flags(frame->resource, frame->plan.flags);
      zwlr_screencopy_frame_v1_send_ready(frame->resource, 0, 0, 0);
    }

    static void destroy_frame(wl_resource *resource) {
      auto frame = static_cast<frame_state *>(wl_resource_get_user_data(resource));
      if (frame->timer) {
        wl_event_source_remove(frame->timer);
      }
      if (frame->copied && !frame->ended) {
        frame->owner->note([](compositor_record &r) { ++r.frames_cancelled; });
      }
      delete frame;
    }

    // linux-dmabuf.
    static void bind_dmabuf(wl_client *client, void *data, std::uint32_t version, std::uint32_t id) {
      static const struct zwp_linux_dmabuf_v1_interface implementation {
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
        .create_params = &create_params,
        .get_default_feedback = nullptr,
        .get_surface_feedback = nullptr,
      };
      auto resource = wl_resource_create(client, &zwp_linux_dmabuf_v1_interface, static_cast<int>(version), id);
      wl_resource_set_implementation(resource, &implementation, data, nullptr);
    }

    static void create_params(wl_client *client, wl_resource *dmabuf, std::uint32_t id) {
      static const struct zwp_linux_buffer_params_v1_interface implementation {
        .destroy = [](wl_client *, wl_resource *resource) { wl_resource_destroy(resource); },
        .add = &add_plane,
        .create = &create_buffer,
        .create_immed = [](wl_client *, wl_resource *resource, std::uint32_t, std::int32_t, std::int32_t,
                           std::uint32_t, std::uint32_t) {
          wl_resource_post_error(resource, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, "not offered here");
        },
      };
      auto self = static_cast<impl *>(wl_resource_get_user_data(dmabuf));
      auto resource =
        wl_resource_create(client, &zwp_linux_buffer_params_v1_interface, wl_resource_get_version(dmabuf), id);
      wl_resource_set_implementation(resource, &implementation, new params_state {self}, [](wl_resource *r) {
        auto params = static_cast<params_state *>(wl_resource_get_user_data(r));
        if (params->fd >= 0) {
          ::close(params->fd);
        }
        params->owner->note([](compositor_record &record) { ++record.params_destroyed; });
        delete params;
      });
    }

    static void add_plane(wl_client *, wl_resource *resource, std::int32_t fd, std::uint32_t, std::uint32_t offset,
                          std::uint32_t stride, std::uint32_t, std::uint32_t) {
      auto params = static_cast<params_state *>(wl_resource_get_user_data(resource));
      if (params->fd >= 0) {
        ::close(params->fd);
      }
      params->fd = fd;
      params->offset = offset;
      params->stride = stride;
    }

    static void create_buffer(wl_client *client, wl_resource *resource, std::int32_t width, std::int32_t height,
                              std::uint32_t, std::uint32_t) {
      static const struct wl_buffer_interface implementation {
        .destroy = [](wl_client *, wl_resource *r) { wl_resource_destroy(r); },
      };
      auto params = static_cast<params_state *>(wl_resource_get_user_data(resource));
      auto self = params->owner;
      {
        std::lock_guard lock {self->mutex};
        if (self->params_failures_due > 0) {
          --self->params_failures_due;
          zwp_linux_buffer_params_v1_send_failed(resource);
          return;
        }
        ++self->record.buffers_created;
      }
      auto buffer = new buffer_state {self, std::exchange(params->fd, -1), params->offset, params->stride, width, height};
      auto buffer_resource = wl_resource_create(client, &wl_buffer_interface, 1, 0);
      wl_resource_set_implementation(buffer_resource, &implementation, buffer, [](wl_resource *r) {
        auto state = static_cast<buffer_state *>(wl_resource_get_user_data(r));
        if (state->fd >= 0) {
          ::close(state->fd);
        }
        state->owner->note([](compositor_record &record) { ++record.buffers_destroyed; });
        delete state;
      });
      zwp_linux_buffer_params_v1_send_created(resource, buffer_resource);
    }

    bool start() {
      socket = (directory / "wayland-test").string();
      int fd = listen_at(socket);
      display = wl_display_create();
      if (fd < 0 || !display || wl_display_add_socket_fd(display, fd)) {
        if (fd >= 0) {
          ::close(fd);
        }
        return false;
      }
      loop = wl_display_get_event_loop(display);
      for (std::size_t i = 0; i < settings.outputs.size(); ++i) {
        outputs.push_back(std::make_unique<output_state>(output_state {this, i}));
        wl_global_create(display, &wl_output_interface, 3, outputs.back().get(), &bind_output);
      }
      if (settings.xdg_output) {
        wl_global_create(display, &zxdg_output_manager_v1_interface, 3, this, &bind_output_manager);
      }
      if (settings.screencopy_version) {
        wl_global_create(display, &zwlr_screencopy_manager_v1_interface,
                         static_cast<int>(settings.screencopy_version), this, &bind_screencopy);
      }
      if (settings.linux_dmabuf) {
        wl_global_create(display, &zwp_linux_dmabuf_v1_interface, 3, this, &bind_dmabuf);
      }
      thread = std::thread([this] {
        while (!stop) {
          wl_event_loop_dispatch(loop, 20);
          wl_display_flush_clients(display);
        }
      });
      return true;
    }

    ~impl() {
      stop = true;
      if (thread.joinable()) {
        thread.join();
      }
      if (display) {
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
      }
    }
  };

  test_compositor::test_compositor(compositor_settings settings): impl_(std::make_unique<impl>(std::move(settings))) {
    if (!impl_->start()) {
      impl_.reset();
      return;
    }
    if (const char *old = std::getenv("WAYLAND_DISPLAY")) {
      old_wayland_display_ = old;
    }
    ::setenv("WAYLAND_DISPLAY", impl_->socket.c_str(), 1);
  }

  test_compositor::~test_compositor() {
    impl_.reset();
    if (old_wayland_display_) {
      ::setenv("WAYLAND_DISPLAY", old_wayland_display_->c_str(), 1);
    }
    else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
  }

  bool test_compositor::running() const {
    return impl_ != nullptr;
  }

  const std::string &test_compositor::socket_path() const {
    return impl_->socket;
  }

  void test_compositor::plan(std::vector<frame_plan> plans) {
    std::lock_guard lock {impl_->mutex};
    impl_->plans.assign(plans.begin(), plans.end());
  }

  compositor_record test_compositor::record() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->record;
  }

  bool test_compositor::wait_for(const std::function<bool(const compositor_record &)> &condition,
                                 std::chrono::seconds deadline) const {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition(record())) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

}  // namespace test_support
