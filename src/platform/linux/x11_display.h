#pragma once
// X11 capture displays: XGetImage over the connection, or the MIT-SHM
// extension copying into a shared segment. Both paint the pointer from XFixes.

#include "platform/common.h"
#include "x11_libraries.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xcb/shm.h>

namespace platf {

  // Owns the XImage its data points into.
  class x11_img_t: public img_t {
  public:
    ~x11_img_t() override;
    void replace_image(XImage *image);

  private:
    XImage *ximage_ = nullptr;
  };

  // Owns a zero-filled buffer of the display's size.
  class shm_img_t: public img_t {
  public:
    shm_img_t(int width, int height);
    ~shm_img_t() override;
  };

  // The capture's xcb connection. Images whose segments the server writes
  // into share it, so the last of them can still detach its segment after
  // the display has gone; the connection closes with the last owner.
  struct xcb_link_t {
    explicit xcb_link_t(xcb_connection_t *connection): xcb {connection} {}
    ~xcb_link_t();
    xcb_link_t(const xcb_link_t &) = delete;
    xcb_link_t &operator=(const xcb_link_t &) = delete;

    xcb_connection_t *const xcb;
  };

  // Pixels in a shared-memory segment attached to the X server: the capture
  // has the server write the desktop straight into the image, no copy.
  class shm_segment_img_t: public img_t {
  public:
    // Null when the segment cannot be made or the server refuses it.
    static std::shared_ptr<shm_segment_img_t> make(std::shared_ptr<xcb_link_t> link, int width, int height);
    shm_segment_img_t(std::shared_ptr<xcb_link_t> link, int width, int height);
    ~shm_segment_img_t() override;

    xcb_shm_seg_t seg = 0;

  private:
    std::shared_ptr<xcb_link_t> link_;
    int shm_id_ = -1;
    bool attached_ = false;
  };

  class x11_attr_t: public display_t {
  public:
    explicit x11_attr_t(memory_kind kind);
    ~x11_attr_t() override;

    int init(const std::string &output_name, const platf::video_request_t &config);

    capture_status capture_loop(const push_captured_image_cb &push_captured_image,
                                const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) override;
    std::shared_ptr<img_t> allocate_image() override;
    int dummy_img(img_t *img) override;
    std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format format) override;

    std::chrono::nanoseconds frame_interval {};
    Display *xdisplay = nullptr;
    Window xwindow = 0;
    XWindowAttributes xattr {};
    memory_kind kind;

  private:
    capture_status snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out, bool cursor);
    // XGetImage of the captured area into the image, pointer drawn when asked.
    bool grab_into(x11_img_t &img, bool cursor);
  };

  class shm_attr_t: public x11_attr_t {
  public:
    explicit shm_attr_t(memory_kind kind);
    ~shm_attr_t() override;

    // 0 ready, 1 the X11 part failed, -1 shared memory is unusable.
    int init(const std::string &output_name, const platf::video_request_t &config);

    capture_status capture_loop(const push_captured_image_cb &push_captured_image,
                                const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) override;
    std::shared_ptr<img_t> allocate_image() override;
    int dummy_img(img_t *img) override;

    Display *cursor_display = nullptr;
    std::shared_ptr<xcb_link_t> link;
    xcb_connection_t *xcb = nullptr;  // link's, while there is one
    xcb_screen_t *screen = nullptr;
    xcb_shm_seg_t seg = 0;
    int shm_id = -1;
    void *shm_data = reinterpret_cast<void *>(-1);

  private:
    struct refresh_state;

    capture_status snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out, bool cursor);
    void start_refresh();
    static void refresh_attributes(const std::shared_ptr<refresh_state> &state);

    std::shared_ptr<refresh_state> refresh_;
    std::atomic<bool> segment_images_refused_ {false};
  };

  // Paints the current pointer into a frame of 4-byte pixels whose top-left
  // corner lies at (offset_x, offset_y) of the desktop.
  void x11_blend_cursor(Display *display, img_t &img, int offset_x, int offset_y);

  std::vector<std::string> x11_list_outputs();
  std::shared_ptr<display_t> x11_make_display(memory_kind kind, const std::string &output_name,
                                              const platf::video_request_t &config);

}  // namespace platf
