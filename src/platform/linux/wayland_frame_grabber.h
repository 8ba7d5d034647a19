#pragma once
// One output's frames through screencopy, each into a dma-buf the host
// allocates with GBM on its render node and hands to the compositor through
// linux-dmabuf. Driven only by the events dispatched on the display's
// connection; no thread or timer of its own.

#include "graphics_images.h"
#include "owned_fd.h"
#include "wayland_connection.h"

#include <gbm.h>

#include <cstdint>

namespace wl {

  // GBM's calls of the grabber. Null slots are filled from libgbm at the
  // first buffer; tests put an allocator of their own in every slot.
  struct gbm_calls {
    decltype(&::gbm_create_device) create_device = nullptr;
    decltype(&::gbm_device_destroy) device_destroy = nullptr;
    decltype(&::gbm_bo_create) bo_create = nullptr;
    decltype(&::gbm_bo_get_fd) bo_get_fd = nullptr;
    decltype(&::gbm_bo_get_stride) bo_get_stride = nullptr;
    decltype(&::gbm_bo_get_modifier) bo_get_modifier = nullptr;
    decltype(&::gbm_bo_destroy) bo_destroy = nullptr;
  };
  extern gbm_calls gbm;

  // 0 once every slot is filled, -1 when libgbm lacks one.
  int load_gbm_calls();

  enum class frame_status : std::int32_t {
    waiting = 0,
    ready = 1,
    reinit = 2,
  };

  class frame_grabber_t {
  public:
    frame_grabber_t() = default;
    frame_grabber_t(const frame_grabber_t &) = delete;
    frame_grabber_t &operator=(const frame_grabber_t &) = delete;
    ~frame_grabber_t();

    // Starts one frame; the answer arrives while the connection is dispatched.
    // A frame still in flight from an earlier request is cancelled first.
    void request_frame(zwlr_screencopy_manager_v1 *manager, zwp_linux_dmabuf_v1 *dmabuf, ::wl_output *output,
                       bool cursor);

    // The last completed frame.
    egl::surface_descriptor &current() { return slots_[current_slot_]; }
    egl::surface_descriptor &next() { return slots_[1 - current_slot_]; }

    static void on_shm_buffer(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t format, std::uint32_t width,
                              std::uint32_t height, std::uint32_t stride);
    static void on_flags(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t flags);
    static void on_ready(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t tv_sec_hi, std::uint32_t tv_sec_lo,
                         std::uint32_t tv_nsec);
    static void on_failed(void *data, zwlr_screencopy_frame_v1 *frame);
    static void on_linux_dmabuf(void *data, zwlr_screencopy_frame_v1 *frame, std::uint32_t format,
                                std::uint32_t width, std::uint32_t height);
    static void on_buffer_done(void *data, zwlr_screencopy_frame_v1 *frame);
    static void on_buffer_created(void *data, zwp_linux_buffer_params_v1 *params, ::wl_buffer *buffer);
    static void on_buffer_failed(void *data, zwp_linux_buffer_params_v1 *params);

    frame_status status = frame_status::ready;
    bool y_invert = false;

    struct shm_info_t {
      bool supported = false;
      std::uint32_t format = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      std::uint32_t stride = 0;
    } shm_info;

    struct dmabuf_info_t {
      bool supported = false;
      std::uint32_t format = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
    } dmabuf_info;

  private:
    void create_buffer_and_copy();
    bool open_gbm_device();
    // Ends the frame in flight: the frame, its parameters, its buffer and
    // buffer object go.
    void finish_frame();
    void fail_frame();
    void destroy_buffer();
    static void close_planes(egl::surface_descriptor &slot);

    egl::surface_descriptor slots_[2];
    int current_slot_ = 0;
    zwp_linux_dmabuf_v1 *linux_dmabuf_ = nullptr;
    ::gbm_device *gbm_device_ = nullptr;
    platf::owned_fd render_node_;
    ::gbm_bo *buffer_object_ = nullptr;
    ::wl_buffer *wl_buffer_ = nullptr;
    zwlr_screencopy_frame_v1 *frame_ = nullptr;
    zwp_linux_buffer_params_v1 *params_ = nullptr;
  };

}  // namespace wl
