#include "x11_display.h"

#include "memory_image.h"

#include "foundation/logging.h"
#include "paced_capture_loop.h"
#include "platform/encode_device.h"
#include "platform/video_request.h"

#include <charconv>

namespace platf {

  x11_img_t::~x11_img_t() {
    replace_image(nullptr);
  }

  void x11_img_t::replace_image(XImage *image) {
    if (ximage_) {
      XDestroyImage(ximage_);
    }
    ximage_ = image;
  }

  shm_img_t::shm_img_t(int w, int h) {
    width = w;
    height = h;
    pixel_pitch = 4;
    row_pitch = w * 4;
    data = new std::uint8_t[static_cast<std::size_t>(w) * h * 4]();
  }

  shm_img_t::~shm_img_t() {
    delete[] data;
  }

  x11_attr_t::x11_attr_t(memory_kind kind): kind(kind) {
    x11_prepare_client();
    xdisplay = x11::OpenDisplay(nullptr);
  }

  x11_attr_t::~x11_attr_t() {
    if (xdisplay) {
      x11::CloseDisplay(xdisplay);
    }
  }

  namespace {
    // RandR output information, freed with the matching call.
    struct screen_resources {
      Display *display;
      XRRScreenResources *resources;
      ~screen_resources() {
        if (resources) {
          x11::rr_FreeScreenResources(resources);
        }
      }
    };

    struct output_info {
      XRROutputInfo *info = nullptr;
      ~output_info() {
        if (info) {
          x11::rr_FreeOutputInfo(info);
        }
      }
    };

    // The (number)th output whose information can be read; the count of
    // readable outputs when there are not that many.
    XRROutputInfo *find_output(Display *display, XRRScreenResources *resources, int number, int &readable) {
      readable = 0;
      for (int i = 0; i < resources->noutput; ++i) {
        auto info = x11::rr_GetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) {
          continue;
        }
        if (readable++ == number) {
          return info;
        }
        x11::rr_FreeOutputInfo(info);
      }
      return nullptr;
    }
  }  // namespace

  int x11_attr_t::init(const std::string &output_name, const platf::video_request_t &config) {
    if (!xdisplay) {
      BOOST_LOG(error_log) << "Could not open X11 display";
      return -1;
    }
    if (config.framerate <= 0) {
      BOOST_LOG(error_log) << "Invalid frame rate for X11 capture [" << config.framerate << ']';
      return -1;
    }
    frame_interval = frame_interval_for(config.framerate);
    xwindow = DefaultRootWindow(xdisplay);
    x11::GetWindowAttributes(xdisplay, xwindow, &xattr);

    width = xattr.width;
    height = xattr.height;
    offset_x = offset_y = 0;

    int number = -1;
    if (!output_name.empty()) {
      auto end = output_name.data() + output_name.size();
      auto [ptr, ec] = std::from_chars(output_name.data(), end, number);
      if (ec != std::errc {} || ptr != end) {
        BOOST_LOG(error_log) << "Could not stream display number [" << output_name << "], it is not a number";
        return -1;
      }
    }

    if (number != -1 || output_name == "-1") {
      BOOST_LOG(info_log) << "Configuring selected display (" << number << ") to stream";
    }
    if (number != -1) {
      screen_resources resources {xdisplay, x11::rr_GetScreenResources(xdisplay, xwindow)};
      int readable = 0;
      output_info output {resources.resources ? find_output(xdisplay, resources.resources, number, readable) : nullptr};
      if (!output.info) {
        BOOST_LOG(error_log) << "Could not stream display number [" << number << "], there are only [" << readable
                             << "] displays.";
        return -1;
      }

      XRRCrtcInfo *crtc = output.info->crtc ? x11::rr_GetCrtcInfo(xdisplay, resources.resources, output.info->crtc) : nullptr;
      if (crtc) {
        BOOST_LOG(info_log) << "Streaming display: " << output.info->name << " with res " << crtc->width << 'x'
                            << crtc->height << " offset by " << crtc->x << 'x' << crtc->y;
        width = static_cast<int>(crtc->width);
        height = static_cast<int>(crtc->height);
        offset_x = crtc->x;
        offset_y = crtc->y;
        x11::rr_FreeCrtcInfo(crtc);
      }
      else {
        BOOST_LOG(warning_log) << "Couldn't get requested display info, defaulting to recording entire virtual desktop";
      }
    }

    env_width = xattr.width;
    env_height = xattr.height;
    return 0;
  }

  capture_status x11_attr_t::capture_loop(const push_captured_image_cb &push_captured_image,
                                          const pull_free_image_cb &pull_free_image, std::atomic<bool> *cursor) {
    return run_paced_capture_loop(*this, frame_interval, push_captured_image, cursor,
                                  [&](std::shared_ptr<img_t> &img, bool draw_cursor) {
                                    return snapshot(pull_free_image, img, draw_cursor);
                                  });
  }

  bool x11_attr_t::grab_into(x11_img_t &img, bool cursor) {
    XImage *image = x11::GetImage(xdisplay, xwindow, offset_x, offset_y, width, height, AllPlanes, ZPixmap);
    if (!image) {
      return false;
    }
    img.frame_timestamp = std::chrono::steady_clock::now();
    img.replace_image(image);
    img.data = reinterpret_cast<std::uint8_t *>(image->data);
    img.width = image->width;
    img.height = image->height;
    img.pixel_pitch = image->bits_per_pixel / 8;
    img.row_pitch = image->bytes_per_line;
    if (cursor) {
      x11_blend_cursor(xdisplay, img, offset_x, offset_y);
    }
    return true;
  }

  capture_status x11_attr_t::snapshot(const pull_free_image_cb &pull_free_image, std::shared_ptr<img_t> &img_out,
                                      bool cursor) {
    x11::GetWindowAttributes(xdisplay, xwindow, &xattr);
    if (xattr.width != env_width || xattr.height != env_height) {
      BOOST_LOG(warning_log) << "X dimensions changed in non-SHM mode, request reinit";
      return capture_status::reinit_required;
    }
    if (!pull_free_image(img_out)) {
      return capture_status::interrupted;
    }
    auto img = dynamic_cast<x11_img_t *>(img_out.get());
    if (!img || !grab_into(*img, cursor)) {
      // Most likely the captured area left the desktop between the size check
      // and the request: a new display re-reads the geometry.
      BOOST_LOG(warning_log) << "X11 image capture failed, request reinit";
      return capture_status::reinit_required;
    }
    return capture_status::captured;
  }

  std::shared_ptr<img_t> x11_attr_t::allocate_image() {
    return std::make_shared<x11_img_t>();
  }

  int x11_attr_t::dummy_img(img_t *img) {
    if (!img) {
      return -1;
    }
    // A local copy: this runs on an encoder's thread while the capture
    // thread owns xattr.
    XWindowAttributes attributes {};
    x11::GetWindowAttributes(xdisplay, xwindow, &attributes);
    if (attributes.width != env_width || attributes.height != env_height) {
      BOOST_LOG(warning_log) << "X dimensions changed in non-SHM mode, request reinit";
      return 0;
    }
    auto shared = std::dynamic_pointer_cast<x11_img_t>(img->shared_from_this());
    if (!shared || !grab_into(*shared, true)) {
      return -1;
    }
    return 0;
  }

  std::unique_ptr<avcodec_encode_device_t> x11_attr_t::create_avcodec_device(pixel_format) {
    return make_system_memory_device(kind, width, height);
  }

}  // namespace platf
