#include "display/x11_mode_control.h"

#include "foundation/config.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace host_display {

  static_assert(mode_flag_interlace == RR_Interlace && mode_flag_double_scan == RR_DoubleScan && rotate_0 == RR_Rotate_0);

  std::mutex x11_mode_mutex;
  thread_local _XDisplay *current_x11_display = nullptr;
  thread_local bool x11_error_seen = false;

  namespace {
    std::atomic<XErrorHandler> previous_x11_error_handler {nullptr};

    // An error on this thread's session connection is only noted: the caller
    // turns it into its result. Other connections keep their own handling.
    int on_x11_error(Display *display, XErrorEvent *event) {
      if (current_x11_display && display == current_x11_display) {
        x11_error_seen = true;
        return 0;
      }
      if (auto previous = previous_x11_error_handler.load()) {
        return previous(display, event);
      }
      return 0;
    }

    struct resources_free {
      void operator()(XRRScreenResources *resources) const { XRRFreeScreenResources(resources); }
    };
    struct output_free {
      void operator()(XRROutputInfo *output) const { XRRFreeOutputInfo(output); }
    };
    struct crtc_free {
      void operator()(XRRCrtcInfo *crtc) const { XRRFreeCrtcInfo(crtc); }
    };
    using resources_ptr = std::unique_ptr<XRRScreenResources, resources_free>;
    using output_ptr = std::unique_ptr<XRROutputInfo, output_free>;
    using crtc_ptr = std::unique_ptr<XRRCrtcInfo, crtc_free>;

    Window root_of(Display *display) {
      return RootWindow(display, DefaultScreen(display));
    }

    resources_ptr screen_resources(Display *display) {
      return resources_ptr {XRRGetScreenResourcesCurrent(display, root_of(display))};
    }

    randr_mode_info mode_info(const XRRModeInfo &mode) {
      return {mode.id, mode.width, mode.height, mode.dotClock, mode.hTotal, mode.vTotal, mode.modeFlags};
    }

    randr_screen read_screen(Display *display, XRRScreenResources &resources) {
      randr_screen screen;
      screen.config_timestamp = resources.configTimestamp;
      screen.width = DisplayWidth(display, DefaultScreen(display));
      screen.height = DisplayHeight(display, DefaultScreen(display));
      for (int i = 0; i < resources.nmode; ++i) {
        screen.modes.push_back(mode_info(resources.modes[i]));
      }
      for (int i = 0; i < resources.noutput; ++i) {
        output_ptr info {XRRGetOutputInfo(display, &resources, resources.outputs[i])};
        if (!info) {
          screen.outputs.emplace_back();
          continue;
        }
        randr_output_info output;
        output.id = resources.outputs[i];
        output.name.assign(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
        output.connected = info->connection == RR_Connected;
        output.crtc = info->crtc;
        output.modes.assign(info->modes, info->modes + std::max(info->nmode, 0));
        if (output.connected && output.crtc) {
          if (crtc_ptr crtc {XRRGetCrtcInfo(display, &resources, info->crtc)}) {
            output.crtc_info = randr_crtc_info {crtc->x, crtc->y, crtc->width, crtc->height, crtc->mode, crtc->noutput, crtc->rotation};
          }
        }
        screen.outputs.push_back(std::move(output));
      }
      return screen;
    }

    const XRRModeInfo *find_mode(const XRRScreenResources &resources, const XRROutputInfo &output, std::int32_t width,
                                 std::int32_t height, std::int32_t refresh) {
      for (int i = 0; i < resources.nmode; ++i) {
        const auto &mode = resources.modes[i];
        const bool offered = std::find(output.modes, output.modes + output.nmode, mode.id) != output.modes + output.nmode;
        if (static_cast<std::int64_t>(mode.width) == width && static_cast<std::int64_t>(mode.height) == height &&
            mode_rate(mode_info(mode)) == refresh && !(mode.modeFlags & RR_Interlace) && offered) {
          return &mode;
        }
      }
      return nullptr;
    }

    // Physical size scaled with the pixel size, never below 1 mm.
    int scaled_mm(int mm, int pixels, int from_pixels) {
      return std::max(1, static_cast<int>(static_cast<long long>(mm) * pixels / std::max(from_pixels, 1)));
    }
  }  // namespace

  x11_session_guard::x11_session_guard(): lock_(x11_mode_mutex) {
    if (!x11_environment_allows()) {
      return;
    }
    display_ = XOpenDisplay(std::getenv("DISPLAY"));
    if (!display_) {
      return;
    }
    const XErrorHandler previous = XSetErrorHandler(on_x11_error);
    previous_handler_ = reinterpret_cast<void (*)()>(previous);
    previous_x11_error_handler.exchange(previous);
    x11_error_seen = false;
    current_x11_display = display_;
  }

  x11_session_guard::~x11_session_guard() {
    if (display_) {
      if (grabbed_) {
        XUngrabServer(display_);
      }
      XSync(display_, False);
      XCloseDisplay(display_);
      XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_handler_));
      x11_error_seen = false;
      current_x11_display = nullptr;
    }
  }

  void x11_session_guard::grab() {
    if (display_) {
      XGrabServer(display_);
      grabbed_ = true;
    }
  }

  x11_state query_x11_state() {
    x11_session_guard session;
    return collect_x11_outputs(session);
  }

  x11_state collect_x11_outputs(x11_session_guard &session, std::uint64_t *output_id, std::uint64_t *crtc_id) {
    x11_state state;
    Display *display = session.connection();
    if (!display) {
      return state;
    }
    if (!capture_backend_fits(config::video)) {
      state.message = capture_backend_message;
      return state;
    }
    auto resources = screen_resources(display);
    if (!resources) {
      return state;
    }
    const auto screen = read_screen(display, *resources);
    XSync(display, False);
    selected_output selected;
    state = state_from_screen(screen, config::video, x11_error_seen, &selected);
    if (output_id) {
      *output_id = selected.output;
    }
    if (crtc_id) {
      *crtc_id = selected.crtc;
    }
    return state;
  }

  bool apply_x11_mode(const x11_state &previous, std::int32_t width, std::int32_t height, std::int32_t refresh, std::string &message) {
    message = apply_failed_message;
    x11_session_guard session;
    Display *display = session.connection();
    if (!display) {
      return false;
    }
    // Under the grab nobody else can change the screen between our check
    // that it is as the client saw it and the change.
    session.grab();
    std::uint64_t output_id = 0;
    std::uint64_t crtc_id = 0;
    const auto now = collect_x11_outputs(session, &output_id, &crtc_id);
    if (!now.available || topology_text(now, true) != topology_text(previous, true)) {
      return false;
    }

    const Window root = root_of(display);
    auto resources = screen_resources(display);
    if (!resources) {
      return false;
    }
    crtc_ptr crtc {XRRGetCrtcInfo(display, resources.get(), crtc_id)};
    if (!crtc || crtc->x != 0 || crtc->y != 0) {
      return false;
    }
    output_ptr output {XRRGetOutputInfo(display, resources.get(), output_id)};
    if (!output) {
      return false;
    }
    int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    if (!XRRGetScreenSizeRange(display, root, &min_width, &min_height, &max_width, &max_height) || width < min_width ||
        height < min_height || width > max_width || height > max_height) {
      return false;
    }
    const XRRModeInfo *mode = find_mode(*resources, *output, width, height, refresh);
    if (!mode) {
      return false;
    }
    const RRMode mode_id = mode->id;

    const int screen = DefaultScreen(display);
    const int old_width = DisplayWidth(display, screen);
    const int old_height = DisplayHeight(display, screen);
    const int old_width_mm = DisplayWidthMM(display, screen);
    const int old_height_mm = DisplayHeightMM(display, screen);
    // The CRTC may not reach past the screen: grow it first to hold both modes.
    if (width > old_width || height > old_height) {
      const int grown_width = std::max(old_width, width);
      const int grown_height = std::max(old_height, height);
      XRRSetScreenSize(display, root, grown_width, grown_height, scaled_mm(old_width_mm, grown_width, old_width),
                       scaled_mm(old_height_mm, grown_height, old_height));
      XSync(display, False);
    }
    if (x11_error_seen) {
      return false;
    }
    resources = screen_resources(display);
    if (!resources) {
      return false;
    }
    RROutput only_output = output_id;
    const Status status = XRRSetCrtcConfig(display, resources.get(), crtc_id, CurrentTime, 0, 0, mode_id, RR_Rotate_0, &only_output, 1);
    XSync(display, False);
    if (status != RRSetConfigSuccess || x11_error_seen) {
      XRRSetScreenSize(display, root, old_width, old_height, old_width_mm, old_height_mm);
      return false;
    }
    XRRSetScreenSize(display, root, width, height, scaled_mm(old_width_mm, width, old_width), scaled_mm(old_height_mm, height, old_height));
    XSync(display, False);
    return !x11_error_seen;
  }

}  // namespace host_display
