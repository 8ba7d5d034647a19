#pragma once
// DRM/KMS capture displays, bound to one plane of one card: the dma-buf kind
// hands each framebuffer on as DMA-BUF descriptors, the system-memory kind
// reads the monitor's region back through its own OpenGL context. Both keep
// a copy of the cursor plane's image and read the connector's HDR metadata.

#include "graphics_egl.h"
#include "graphics_gbm.h"
#include "graphics_images.h"
#include "kms_device.h"
#include "memory_image.h"
#include "owned_fd.h"

#include "platform/common.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platf::kms {

  // A frame of the system-memory kind: width x height BGRA pixels it owns.
  class kms_img_t: public memory_img_t {
  public:
    using memory_img_t::memory_img_t;
  };

  struct cursor_snapshot_t {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t dest_width = 0;
    std::int32_t dest_height = 0;
    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
    // source_width x source_height ARGB8888 pixels, rows packed.
    std::vector<std::uint8_t> pixels;
    // Counts every replacement of `pixels`.
    std::uint64_t serial = 0;
  };

  // What the last cursor copy was made from.
  struct cursor_source_t {
    std::uint64_t src_x = 0;
    std::uint64_t src_y = 0;
    std::uint64_t src_w = 0;
    std::uint64_t src_h = 0;
    std::uint32_t fb_id = 0;
  };

  using plane_fds = std::array<owned_fd, 4>;

  class display_t: public platf::display_t {
  public:
    explicit display_t(platf::memory_kind kind): memory_kind(kind) {}

    // Binds the display to the output; 0, or -1 after logging.
    int attach_monitor(const std::string &output_name, const platf::video_request_t &config);

    // The frame the plane shows now, exported into `fds` and described by
    // `surface`, with the cursor brought up to date.
    capture_status refresh_frame(plane_fds &fds, egl::surface_descriptor &surface,
                                 std::optional<std::chrono::steady_clock::time_point> &timestamp);
    void refresh_cursor();

    // The paced loop around the kind's own snapshot.
    capture_status capture_loop(const push_captured_image_cb &push_captured_image,
                                const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) override;
    bool hdr_active() override;
    bool read_hdr_metadata(hdr_metadata &metadata) override;
    int dummy_img(img_t *img) override;

    platf::memory_kind memory_kind;
    std::chrono::nanoseconds frame_interval {};
    std::int32_t frame_width = 0;
    std::int32_t frame_height = 0;
    std::int32_t crop_x = 0;
    std::int32_t crop_y = 0;
    std::uint32_t plane_id = 0;
    std::uint32_t crtc_id = 0;
    std::int32_t crtc_index = -1;
    std::optional<std::uint32_t> connector_id;
    std::optional<std::uint64_t> hdr_blob_id;
    std::int32_t cursor_plane_id = -1;
    cursor_snapshot_t cursor_snapshot;
    cursor_source_t cursor_source;
    kms_device device;

  protected:
    virtual capture_status snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                                    bool cursor) = 0;

  private:
    // Binds the plane the walk stands on: 0 bound, -1 failed, 1 try the next plane.
    int bind_plane(kms_device &card, const std::string &card_name, const drmModePlane &plane);
    void find_cursor_plane();
    void disable_cursor();
    // The connector's HDR blob when it runs HDR with a usable one.
    blob_t hdr_blob();
  };

  class display_vram_t: public display_t {
  public:
    using display_t::display_t;

    std::shared_ptr<img_t> allocate_image() override;
    std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format format) override;

    std::uint64_t frame_sequence = 0;

  protected:
    capture_status snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                            bool cursor) override;
  };

  class display_ram_t: public display_t {
  public:
    using display_t::display_t;
    ~display_ram_t() override;

    std::shared_ptr<img_t> allocate_image() override;
    std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format format) override;

    gbm::device_handle gbm_device;
    egl::display_handle egl_display;
    std::optional<egl::gl_context> gl_context;

  protected:
    capture_status snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                            bool cursor) override;
  };

  std::shared_ptr<platf::display_t> make_display(memory_kind kind, const std::string &output_name,
                                                 const platf::video_request_t &config);

  // Draws the snapshot's cursor, at its source size, into a frame of BGRA
  // pixels whose top-left corner is (crop_x, crop_y) of the CRTC.
  void blend_cursor(const cursor_snapshot_t &cursor, int crop_x, int crop_y, img_t &img);

}  // namespace platf::kms
