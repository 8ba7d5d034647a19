/*
 * Captures single output frames into dma-bufs through a chain of event callbacks. After
 * request_frame the compositor describes the buffers it accepts, on_buffer_done allocates one
 * through GBM and wraps it as a wl_buffer, on_buffer_created asks for the copy and on_ready
 * publishes it. Nothing here waits: the owner dispatches the connection and watches status until
 * it leaves waiting. Two slots hold the surfaces, current() the last finished frame and next() the
 * one being filled, and they swap when a copy completes.
 */
#include "wayland_frame_grabber.h"

#include "render_node.h"

#include "foundation/logging.h"
#include "platform/dynamic_library.h"

#include <fcntl.h>

#include <mutex>

namespace wl {

  // Shared by the grabbers of the process; its entries may be called after load_gbm_calls has
  // returned 0.
  gbm_calls gbm;

  int load_gbm_calls() {
    static std::mutex load_mutex;
    std::lock_guard lock {load_mutex};
    auto complete = [] {
      return gbm.create_device && gbm.device_destroy && gbm.bo_create && gbm.bo_get_fd && gbm.bo_get_stride &&
             gbm.bo_get_modifier && gbm.bo_destroy;
    };
    if (complete()) {
      return 0;
    }
    auto library = platf::load_first_library({"libgbm.so.1", "libgbm.so"});
    if (!library) {
      return -1;
    }
    // Filled as a local and copied when complete, so a library lacking a symbol leaves the shared
    // table as it was and a later call tries again.
    gbm_calls loaded;
    if (platf::load_library_symbols(library,
                                    {platf::library_symbol("gbm_create_device", loaded.create_device),
                                     platf::library_symbol("gbm_device_destroy", loaded.device_destroy),
                                     platf::library_symbol("gbm_bo_create", loaded.bo_create),
                                     platf::library_symbol("gbm_bo_get_fd", loaded.bo_get_fd),
                                     platf::library_symbol("gbm_bo_get_stride", loaded.bo_get_stride),
                                     platf::library_symbol("gbm_bo_get_modifier", loaded.bo_get_modifier),
                                     platf::library_symbol("gbm_bo_destroy", loaded.bo_destroy)},
                                    true)) {
      return -1;
    }
    gbm = loaded;
    return 0;
  }

  namespace {
    // The damage event belongs to copy_with_damage requests, and this grabber sends plain copies;
    // its slot is still filled because libwayland aborts on a null one.
    const zwlr_screencopy_frame_v1_listener frame_listener {
      .buffer = &frame_grabber_t::on_shm_buffer,
      .flags = &frame_grabber_t::on_flags,
      .ready = &frame_grabber_t::on_ready,
      .failed = &frame_grabber_t::on_failed,
      .damage = [](void *, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
      .linux_dmabuf = &frame_grabber_t::on_linux_dmabuf,
      .buffer_done = &frame_grabber_t::on_buffer_done,
    };

    const zwp_linux_buffer_params_v1_listener params_listener {
      .created = &frame_grabber_t::on_buffer_created,
      .failed = &frame_grabber_t::on_buffer_failed,
    };

    frame_grabber_t &grabber_of(void *data) {
      return *static_cast<frame_grabber_t *>(data);
    }
  }  // namespace

  // The order matters: the buffer object goes before its GBM device, and the device before the
  // render node it works on. The Wayland objects need an open connection, which wlr_t ensures by
  // declaring its connection before the grabber.
  frame_grabber_t::~frame_grabber_t() {
    finish_frame();
    close_planes(slots_[0]);
    close_planes(slots_[1]);
    if (gbm_device_) {
      gbm.device_destroy(gbm_device_);
    }
    render_node_.reset();
  }

  // A descriptor of 0 is valid, so -1 marks an empty plane. Repeated calls do nothing, and planes
  // that wlr_vram_t::snapshot handed to an image are skipped.
  void frame_grabber_t::close_planes(egl::surface_descriptor &slot) {
    for (auto &fd : slot.fds) {
      if (fd >= 0) {
        ::close(fd);
      }
      fd = -1;
    }
  }

  // Freeing the buffer object does not free the picture: the dma-buf descriptor in the slot holds
  // its own reference to the memory. That lets on_ready drop the buffer while snapshot still has
  // to read the frame.
  void frame_grabber_t::destroy_buffer() {
    if (buffer_object_) {
      gbm.bo_destroy(buffer_object_);
      buffer_object_ = nullptr;
    }
    if (wl_buffer_) {
      wl_buffer_destroy(wl_buffer_);
      wl_buffer_ = nullptr;
    }
  }

  // Can run at any stage of a frame, since it skips handles that are not set yet. It leaves status
  // and the slots to the caller.
  void frame_grabber_t::finish_frame() {
    if (params_) {
      zwp_linux_buffer_params_v1_destroy(params_);
      params_ = nullptr;
    }
    destroy_buffer();
    if (frame_) {
      zwlr_screencopy_frame_v1_destroy(frame_);
      frame_ = nullptr;
    }
  }

  void frame_grabber_t::fail_frame() {
    finish_frame();
    status = frame_status::reinit;
  }

  void frame_grabber_t::request_frame(zwlr_screencopy_manager_v1 *manager, zwp_linux_dmabuf_v1 *dmabuf,
                                      ::wl_output *output, bool cursor) {
    // A request the display gave up on must not finish later: its events
    // would land in the slots of this one and swap them under it.
    if (frame_) {
      finish_frame();
      close_planes(next());
    }
    linux_dmabuf_ = dmabuf;
    // Cleared so that on_buffer_done judges the offers made for this frame, not those left from
    // the one before.
    shm_info.supported = false;
    dmabuf_info.supported = false;

    // With overlay_cursor set the compositor puts the pointer into the frame itself.
    frame_ = zwlr_screencopy_manager_v1_capture_output(manager, cursor ? 1 : 0, output);
    zwlr_screencopy_frame_v1_add_listener(frame_, &frame_listener, this);
    status = frame_status::waiting;
  }

  void frame_grabber_t::on_shm_buffer(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format,
                                      std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    grabber_of(data).shm_info = {true, format, width, height, stride};
  }

  // Just notes the offer. The choice waits for on_buffer_done, when the compositor has listed the
  // buffer types it accepts.
  void frame_grabber_t::on_linux_dmabuf(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t format,
                                        std::uint32_t width, std::uint32_t height) {
    grabber_of(data).dmabuf_info = {true, format, width, height};
  }

  void frame_grabber_t::on_flags(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t flags) {
    // Frames are delivered as the compositor writes them; nothing flips them.
    grabber_of(data).y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    BOOST_LOG(verbose_log) << "Frame flags: " << flags << ((flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) ? " (y_invert)" : "");
  }

  void frame_grabber_t::on_buffer_done(void *data, zwlr_screencopy_frame_v1 *) {
    auto &self = grabber_of(data);
    // A dma-buf needs both the compositor's offer and the bound linux-dmabuf global; it wins even
    // when shared memory is offered as well.
    if (self.dmabuf_info.supported && self.linux_dmabuf_) {
      auto &next = self.next();
      next.width = static_cast<std::int32_t>(self.dmabuf_info.width);
      next.height = static_cast<std::int32_t>(self.dmabuf_info.height);
      next.fourcc = self.dmabuf_info.format;
      self.create_buffer_and_copy();
    }
    else if (self.shm_info.supported) {
      BOOST_LOG(warning_log) << "[wayland] SHM capture not implemented";
      self.fail_frame();
    }
    else {
      BOOST_LOG(error_log) << "[wayland] No supported buffer types";
      self.fail_frame();
    }
  }

  // Opens the device with the first frame that needs it and keeps it for later ones. After a
  // failure nothing is kept, so another call starts over.
  bool frame_grabber_t::open_gbm_device() {
    if (gbm_device_) {
      return true;
    }
    auto path = platf::resolve_render_node();
    platf::owned_fd node {::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (!node) {
      BOOST_LOG(error_log) << "[wayland] Failed to open DRM render node: " << path;
    }
    else {
      gbm_device_ = load_gbm_calls() == 0 ? gbm.create_device(node.get()) : nullptr;
      if (gbm_device_) {
        // GBM uses the descriptor without owning it, so the node must stay open as long as the
        // device.
        render_node_ = std::move(node);
      }
      else {
        node.reset();
        BOOST_LOG(error_log) << "[wayland] Failed to create GBM device";
      }
    }
    if (!gbm_device_) {
      BOOST_LOG(error_log) << "Failed to initialize GBM";
      return false;
    }
    return true;
  }

  // Ends with a request, not with a finished copy: the compositor answers through
  // on_buffer_created or on_buffer_failed in a later dispatch. Each failure before that drops the
  // frame and sets reinit.
  void frame_grabber_t::create_buffer_and_copy() {
    if (!open_gbm_device()) {
      fail_frame();
      return;
    }
    const auto &info = dmabuf_info;
    buffer_object_ = gbm.bo_create(gbm_device_, info.width, info.height, info.format, GBM_BO_USE_RENDERING);
    if (!buffer_object_) {
      BOOST_LOG(error_log) << "Failed to create GBM buffer";
      fail_frame();
      return;
    }
    // This is a new descriptor that the caller owns. Storing it in the next slot below hands it to
    // close_planes.
    int fd = gbm.bo_get_fd(buffer_object_);
    if (fd < 0) {
      BOOST_LOG(error_log) << "Failed to get buffer FD";
      fail_frame();
      return;
    }

    auto stride = gbm.bo_get_stride(buffer_object_);
    auto modifier = gbm.bo_get_modifier(buffer_object_);
    // One plane is all this grabber ever makes.
    auto &next = this->next();
    next.fds[0] = fd;
    next.pitches[0] = stride;
    next.offsets[0] = 0;
    next.modifier = modifier;

    params_ = zwp_linux_dmabuf_v1_create_params(linux_dmabuf_);
    // The protocol has no 64-bit integers, so the modifier travels in halves: 0x0100000000000002
    // is sent as 0x01000000 and 0x00000002. libwayland sends a duplicate of fd, and the slot keeps
    // the original.
    zwp_linux_buffer_params_v1_add(params_, fd, 0, 0, stride, static_cast<std::uint32_t>(modifier >> 32),
                                   static_cast<std::uint32_t>(modifier & 0xffffffff));
    zwp_linux_buffer_params_v1_add_listener(params_, &params_listener, this);
    zwp_linux_buffer_params_v1_create(params_, static_cast<std::int32_t>(info.width),
                                      static_cast<std::int32_t>(info.height), info.format, 0);
  }

  void frame_grabber_t::on_buffer_created(void *data, zwp_linux_buffer_params_v1 *, ::wl_buffer *buffer) {
    auto &self = grabber_of(data);
    self.wl_buffer_ = buffer;
    // A params object serves for one buffer. Nulling the pointer keeps finish_frame from
    // destroying it again.
    zwp_linux_buffer_params_v1_destroy(self.params_);
    self.params_ = nullptr;
    // The copy is answered by on_ready or on_failed. Until then the buffer must live, so it is
    // kept in wl_buffer_ for finish_frame to destroy.
    zwlr_screencopy_frame_v1_copy(self.frame_, buffer);
  }

  void frame_grabber_t::on_buffer_failed(void *data, zwp_linux_buffer_params_v1 *) {
    BOOST_LOG(error_log) << "[wayland] Failed to create buffer from params";
    grabber_of(data).fail_frame();
  }

  void frame_grabber_t::on_ready(void *data, zwlr_screencopy_frame_v1 *, std::uint32_t, std::uint32_t,
                                 std::uint32_t) {
    auto &self = grabber_of(data);
    // The previous frame's memory, unless the GPU display took it.
    close_planes(self.current());
    // Turns 0 into 1 and 1 into 0. The old frame has to be closed before this swap, because
    // afterwards current() is the frame just finished.
    self.current_slot_ = 1 - self.current_slot_;
    self.finish_frame();
    self.status = frame_status::ready;
  }

  void frame_grabber_t::on_failed(void *data, zwlr_screencopy_frame_v1 *) {
    BOOST_LOG(error_log) << "[wayland] Frame capture failed";
    auto &self = grabber_of(data);
    // A copy can fail after the buffer was built, when the next slot already holds its descriptor.
    // The current slot, with the last good frame, is left alone.
    close_planes(self.next());
    self.fail_frame();
  }

}  // namespace wl
