#include "x11_display.h"

#include "capture_cause.h"

#include "foundation/logging.h"
#include "platform/video_request.h"

#include <cstdlib>
#include <mutex>

namespace platf {

  namespace {
    int load_xlib_family() {
      if (x11_load_xlib() || x11_load_xrandr() || x11_load_xfixes()) {
        return -1;
      }
      x11_prepare_client();
      return 0;
    }

    // A server started without -noreset resets whenever its last client
    // leaves, and a capture display opened during the reset fails: the host
    // keeps a connection of its own, taken afresh at each detection before
    // the previous one goes, so its displays never leave the server alone.
    void hold_server() {
      static std::mutex mutex;
      static std::shared_ptr<xcb_link_t> held;
      auto fresh = std::make_shared<xcb_link_t>(x11::connect(nullptr, nullptr));
      if (x11::connection_has_error(fresh->xcb)) {
        fresh.reset();
      }
      std::lock_guard lock {mutex};
      held = std::move(fresh);
    }
  }  // namespace

  std::vector<std::string> x11_list_outputs() {
    // Decided once per process: a host started outside an X11 session keeps
    // X11 capture off even when the libraries are present.
    static std::once_flag xlib_once;
    static std::once_flag xcb_once;
    static bool xlib_ok = false;
    static bool xcb_ok = false;
    std::call_once(xlib_once, [] {
      xlib_ok = window_system.load() != window_system_t::none && load_xlib_family() == 0;
    });
    std::call_once(xcb_once, [] {
      xcb_ok = x11_load_xcb() == 0 && x11_load_xcb_shm() == 0;
    });
    if (!xlib_ok || !xcb_ok) {
      BOOST_LOG(error_log) << "Couldn't init x11 libraries";
      return {};
    }

    BOOST_LOG(info_log) << "Detecting displays";
    Display *display = x11::OpenDisplay(nullptr);
    if (!display) {
      const char *name = std::getenv("DISPLAY");
      note_capture_cause("cannot open display \"" + std::string {name ? name : ""} + "\"");
      return {};
    }
    hold_server();

    std::vector<std::string> names;
    if (auto resources = x11::rr_GetScreenResources(display, DefaultRootWindow(display))) {
      for (int i = 0; i < resources->noutput; ++i) {
        auto info = x11::rr_GetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) {
          continue;
        }
        auto number = std::to_string(names.size());
        BOOST_LOG(info_log) << "Detected display: " << info->name << " (id: " << number << ") " << info->name
                            << " connected: " << (info->connection == RR_Connected ? 1 : 0);
        names.push_back(std::move(number));
        x11::rr_FreeOutputInfo(info);
      }
      x11::rr_FreeScreenResources(resources);
    }
    x11::CloseDisplay(display);
    return names;
  }

  std::shared_ptr<display_t> x11_make_display(memory_kind kind, const std::string &output_name,
                                              const platf::video_request_t &config) {
    switch (kind) {
      case memory_kind::system:
      case memory_kind::vaapi:
      case memory_kind::cuda:
      case memory_kind::other:
        break;
      default:
        BOOST_LOG(error_log) << "Could not initialize x11 display with the given hw device type";
        return nullptr;
    }

    if (x11_load_xcb_shm() || x11_load_xcb() || load_xlib_family()) {
      BOOST_LOG(error_log) << "Couldn't init x11 libraries";
      return nullptr;
    }

    auto shm = std::make_shared<shm_attr_t>(kind);
    int status = shm->init(output_name, config);
    if (status == 0) {
      return shm;
    }
    if (status > 0) {
      return nullptr;
    }
    shm.reset();

    auto plain = std::make_shared<x11_attr_t>(kind);
    if (plain->init(output_name, config)) {
      return nullptr;
    }
    return plain;
  }

}  // namespace platf
