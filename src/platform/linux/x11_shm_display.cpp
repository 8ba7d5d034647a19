#include "x11_display.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "paced_capture_loop.h"

#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace platf {

  namespace {
    constexpr auto refresh_period = std::chrono::seconds(2);

    std::uint64_t pack_size(int w, int h) {
      return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(w)) << 32) | static_cast<std::uint32_t>(h);
    }
  }  // namespace

  xcb_link_t::~xcb_link_t() {
    if (xcb) {
      x11::disconnect(xcb);
    }
  }

  shm_segment_img_t::shm_segment_img_t(std::shared_ptr<xcb_link_t> link, int w, int h): link_ {std::move(link)} {
    width = w;
    height = h;
    pixel_pitch = 4;
    row_pitch = w * 4;
  }

  std::shared_ptr<shm_segment_img_t> shm_segment_img_t::make(std::shared_ptr<xcb_link_t> link, int w, int h) {
    if (!link || x11::connection_has_error(link->xcb)) {
      return nullptr;
    }
    auto img = std::make_shared<shm_segment_img_t>(link, w, h);
    // New segments are zero-filled: an image nothing was captured into is black.
    img->shm_id_ = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(w) * h * 4, IPC_CREAT | 0600);
    if (img->shm_id_ == -1) {
      return nullptr;
    }
    auto *address = ::shmat(img->shm_id_, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
      return nullptr;
    }
    img->data = static_cast<std::uint8_t *>(address);
    img->seg = x11::generate_id(link->xcb);
    // Checked: a server that cannot map the segment is told apart here, once
    // per pooled image, instead of failing every frame.
    auto cookie = x11::shm_attach_checked(link->xcb, img->seg, static_cast<std::uint32_t>(img->shm_id_), false);
    if (auto *error = x11::request_check(link->xcb, cookie)) {
      std::free(error);
      return nullptr;
    }
    img->attached_ = true;
    // Both sides have it mapped now: removed here, the segment goes with the
    // last detach, also when the process dies without detaching.
    ::shmctl(img->shm_id_, IPC_RMID, nullptr);
    img->shm_id_ = -1;
    return img;
  }

  shm_segment_img_t::~shm_segment_img_t() {
    if (attached_) {
      x11::shm_detach(link_->xcb, seg);
      x11::flush(link_->xcb);
    }
    if (data) {
      ::shmdt(data);
    }
    if (shm_id_ != -1) {
      ::shmctl(shm_id_, IPC_RMID, nullptr);
    }
  }

  // Shared with the refresh task on the task pool, which re-reads the desktop
  // size through xdisplay while the capture thread uses only xcb and
  // cursor_display. The mutex makes a running refresh finish before the
  // display goes away, and keeps a stopped one from queueing itself again.
  struct shm_attr_t::refresh_state {
    std::mutex mutex;
    bool stopped = false;
    Display *xdisplay = nullptr;
    Window root = 0;
    task_pool_util::task_id_t pending = nullptr;
    std::atomic<std::uint64_t> desktop_size {0};
  };

  shm_attr_t::shm_attr_t(memory_kind kind): x11_attr_t(kind), refresh_(std::make_shared<refresh_state>()) {
    cursor_display = x11::OpenDisplay(nullptr);
  }

  shm_attr_t::~shm_attr_t() {
    {
      std::lock_guard lock {refresh_->mutex};
      refresh_->stopped = true;
      if (refresh_->pending) {
        process_task_pool.cancel_delayed(refresh_->pending);
      }
    }
    if (shm_data != reinterpret_cast<void *>(-1)) {
      ::shmdt(shm_data);
    }
    if (shm_id != -1) {
      ::shmctl(shm_id, IPC_RMID, nullptr);
    }
    if (cursor_display) {
      x11::CloseDisplay(cursor_display);
    }
  }

  void shm_attr_t::refresh_attributes(const std::shared_ptr<refresh_state> &state) {
    std::lock_guard lock {state->mutex};
    if (state->stopped) {
      return;
    }
    XWindowAttributes attributes {};
    if (x11::GetWindowAttributes(state->xdisplay, state->root, &attributes)) {
      state->desktop_size = pack_size(attributes.width, attributes.height);
    }
    state->pending = process_task_pool.pushDelayed([state]() { refresh_attributes(state); }, refresh_period).task_id;
  }

  void shm_attr_t::start_refresh() {
    std::lock_guard lock {refresh_->mutex};
    refresh_->xdisplay = xdisplay;
    refresh_->root = xwindow;
    refresh_->desktop_size = pack_size(xattr.width, xattr.height);
    auto state = refresh_;
    refresh_->pending = process_task_pool.pushDelayed([state]() { refresh_attributes(state); }, refresh_period).task_id;
  }

  int shm_attr_t::init(const std::string &output_name, const platf::video_request_t &config) {
    if (x11_attr_t::init(output_name, config)) {
      return 1;
    }

    if (cursor_display) {
      x11::CloseDisplay(cursor_display);
    }
    cursor_display = x11::OpenDisplay(nullptr);
    xcb = nullptr;
    link = std::make_shared<xcb_link_t>(x11::connect(nullptr, nullptr));
    if (x11::connection_has_error(link->xcb)) {
      return -1;
    }
    xcb = link->xcb;

    auto extension = x11::get_extension_data(xcb, x11::shm_id);
    if (!extension || !extension->present) {
      BOOST_LOG(error_log) << "Missing SHM extension";
      return -1;
    }

    screen = x11::setup_roots_iterator(x11::get_setup(xcb)).data;
    seg = x11::generate_id(xcb);

    shm_id = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(width) * height * 4, IPC_CREAT | 0600);
    if (shm_id == -1) {
      BOOST_LOG(error_log) << "shmget failed";
      return -1;
    }
    x11::shm_attach(xcb, seg, static_cast<std::uint32_t>(shm_id), false);

    shm_data = ::shmat(shm_id, nullptr, 0);
    if (shm_data == reinterpret_cast<void *>(-1)) {
      BOOST_LOG(error_log) << "shmat failed";
      return -1;
    }

    start_refresh();
    return 0;
  }

  capture_status shm_attr_t::capture_loop(const push_captured_image_cb &push_captured_image,
                                          const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) {
    return run_paced_capture_loop(*this, frame_interval, push_captured_image, cursor,
                                  [&](std::shared_ptr<img_t> &img, bool draw_cursor) {
                                    return snapshot(pull_free_image, img, draw_cursor);
                                  });
  }

  capture_status shm_attr_t::snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                                      bool cursor) {
    if (refresh_->desktop_size.load() != pack_size(env_width, env_height)) {
      BOOST_LOG(warning_log) << "X dimensions changed in SHM mode, request reinit";
      return capture_status::reinit_required;
    }

    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }
    auto &img = *img_out;
    if (!img.data || img.width != width || img.height != height) {
      BOOST_LOG(error_log) << "Capture image does not match the SHM display [" << img.width << 'x' << img.height << ']';
      return capture_status::failed;
    }
    // A pooled image with a segment of its own is written by the server
    // directly; nobody else holds it, so the encoder never sees it change.
    auto *own_segment = dynamic_cast<shm_segment_img_t *>(&img);

    auto cookie = x11::shm_get_image_unchecked(xcb, screen->root, static_cast<std::int16_t>(offset_x),
                                               static_cast<std::int16_t>(offset_y), static_cast<std::uint16_t>(width),
                                               static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                               own_segment ? own_segment->seg : seg, 0);
    auto requested = std::chrono::steady_clock::now();

    auto reply = x11::shm_get_image_reply(xcb, cookie, nullptr);
    if (!reply) {
      BOOST_LOG(error_log) << "Could not get image reply";
      return capture_status::reinit_required;
    }
    // The reply is only a receipt: the pixels are already in the segment.
    std::unique_ptr<xcb_shm_get_image_reply_t, decltype(&std::free)> receipt {reply, &std::free};
    auto grabbed = std::chrono::steady_clock::now();

    if (!own_segment) {
      std::memcpy(img.data, shm_data, static_cast<std::size_t>(width) * height * 4);
    }
    img.frame_timestamp = requested;

    if (cursor) {
      x11_blend_cursor(cursor_display, img, offset_x, offset_y);
    }
    img.capture_times = {grabbed, std::chrono::steady_clock::now()};
    return capture_status::captured;
  }

  std::shared_ptr<img_t> shm_attr_t::allocate_image() {
    if (auto img = shm_segment_img_t::make(link, width, height)) {
      return img;
    }
    if (!segment_images_refused_.exchange(true)) {
      BOOST_LOG(warning_log) << "The X server did not attach a segment per image; capturing through one shared segment";
    }
    return std::make_shared<shm_img_t>(width, height);
  }

  int shm_attr_t::dummy_img(img_t *) {
    return 0;
  }

}  // namespace platf
