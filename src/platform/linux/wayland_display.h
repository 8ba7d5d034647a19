#pragma once
// Capture displays of a wlroots compositor through screencopy: the GPU kind
// hands each dma-buf frame on as it is, the system-memory kind reads it back
// through OpenGL as BGRA pixels.

#include "graphics_egl.h"
#include "memory_image.h"
#include "wayland_connection.h"
#include "wayland_frame_grabber.h"

#include "platform/common.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace wl {

  // A system-memory frame that owns its pixels, B, G, R, A byte by byte.
  class img_t: public platf::memory_img_t {
  public:
    using platf::memory_img_t::memory_img_t;
  };

  class wlr_t: public platf::display_t {
  public:
    int init(platf::memory_kind kind, const std::string &output_name, const platf::video_request_t &config);

    // The paced loop around the kind's own snapshot.
    platf::capture_status capture_loop(const platf::push_captured_image_cb &push_captured_image,
                                       const platf::pull_free_image_cb &pull_free_image,
                                       std::atomic<bool> *cursor) override;
    int dummy_img(platf::img_t *img) override;

    platf::memory_kind memory_kind = platf::memory_kind::system;
    std::chrono::nanoseconds frame_interval {};
    connection_t connection;
    globals_t globals;
    frame_grabber_t grabber;
    ::wl_output *output = nullptr;

  protected:
    // Requests a frame and waits up to a second for it: captured (the
    // grabber's current slot holds it), timed_out or reinit_required.
    platf::capture_status wait_for_frame(bool cursor);
    virtual platf::capture_status snapshot(const platf::pull_free_image_cb &pull_free_image,
                                           std::shared_ptr<platf::img_t> &img_out, bool cursor) = 0;
  };

  class wlr_vram_t: public wlr_t {
  public:
    std::shared_ptr<platf::img_t> allocate_image() override;
    std::unique_ptr<platf::avcodec_encode_device_t> create_avcodec_device(platf::pixel_format format) override;

    std::uint64_t sequence = 0;

  protected:
    platf::capture_status snapshot(const platf::pull_free_image_cb &pull_free_image,
                                   std::shared_ptr<platf::img_t> &img_out, bool cursor) override;
  };

  class wlr_ram_t: public wlr_t {
  public:
    ~wlr_ram_t() override;

    std::shared_ptr<platf::img_t> allocate_image() override;
    std::unique_ptr<platf::avcodec_encode_device_t> create_avcodec_device(platf::pixel_format format) override;

    egl::display_handle egl_display;
    std::optional<egl::gl_context> gl_context;

  protected:
    platf::capture_status snapshot(const platf::pull_free_image_cb &pull_free_image,
                                   std::shared_ptr<platf::img_t> &img_out, bool cursor) override;
  };

  // A display for the encoder's memory kind, made and used on the thread
  // that runs its capture loop; empty after logging.
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const platf::video_request_t &config);

}  // namespace wl
