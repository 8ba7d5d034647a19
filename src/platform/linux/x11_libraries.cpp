#include "x11_libraries.h"

#include "foundation/logging.h"
#include "platform/dynamic_library.h"

#include <mutex>

namespace platf::x11 {

  decltype(&::XGetImage) GetImage;
  decltype(&::XOpenDisplay) OpenDisplay;
  decltype(&::XGetWindowAttributes) GetWindowAttributes;
  decltype(&::XFree) Free;
  decltype(&::XCloseDisplay) CloseDisplay;
  decltype(&::XInitThreads) InitThreads;
  decltype(&::XSetErrorHandler) SetErrorHandler;

  decltype(&::XRRGetScreenResources) rr_GetScreenResources;
  decltype(&::XRRGetOutputInfo) rr_GetOutputInfo;
  decltype(&::XRRGetCrtcInfo) rr_GetCrtcInfo;
  decltype(&::XRRFreeScreenResources) rr_FreeScreenResources;
  decltype(&::XRRFreeOutputInfo) rr_FreeOutputInfo;
  decltype(&::XRRFreeCrtcInfo) rr_FreeCrtcInfo;

  decltype(&::XFixesGetCursorImage) fix_GetCursorImage;

  xcb_extension_t *shm_id;
  decltype(&::xcb_shm_get_image_reply) shm_get_image_reply;
  decltype(&::xcb_shm_get_image_unchecked) shm_get_image_unchecked;
  decltype(&::xcb_shm_attach) shm_attach;
  decltype(&::xcb_shm_attach_checked) shm_attach_checked;
  decltype(&::xcb_shm_detach) shm_detach;

  decltype(&::xcb_get_extension_data) get_extension_data;
  decltype(&::xcb_get_setup) get_setup;
  decltype(&::xcb_disconnect) disconnect;
  decltype(&::xcb_connection_has_error) connection_has_error;
  decltype(&::xcb_connect) connect;
  decltype(&::xcb_setup_roots_iterator) setup_roots_iterator;
  decltype(&::xcb_generate_id) generate_id;
  decltype(&::xcb_request_check) request_check;
  decltype(&::xcb_flush) flush;

}  // namespace platf::x11

namespace platf {

  namespace {
    // One library of the family: opened once, kept for the whole process.
    class x11_library {
    public:
      x11_library(std::vector<std::string> file_names, std::vector<library_symbol_t> symbols):
          file_names_(std::move(file_names)), symbols_(std::move(symbols)) {}

      int load() {
        std::lock_guard lock {mutex_};
        if (loaded_) {
          return 0;
        }
        if (!handle_ && !(handle_ = load_first_library(file_names_))) {
          return -1;
        }
        if (load_library_symbols(handle_, symbols_, true)) {
          return -1;
        }
        loaded_ = true;
        return 0;
      }

    private:
      std::mutex mutex_;
      std::vector<std::string> file_names_;
      std::vector<library_symbol_t> symbols_;
      library_handle_t handle_ = nullptr;
      bool loaded_ = false;
    };

    int log_protocol_error(Display *, XErrorEvent *event) {
      BOOST_LOG(debug_log) << "X11 request failed with error code [" << static_cast<int>(event->error_code) << ']';
      return 0;
    }
  }  // namespace

  int x11_load_xlib() {
    using namespace x11;
    static x11_library library {{"libX11.so.6", "libX11.so"},
                                {library_symbol("XGetImage", GetImage),
                                 library_symbol("XOpenDisplay", OpenDisplay),
                                 library_symbol("XGetWindowAttributes", GetWindowAttributes),
                                 library_symbol("XFree", Free),
                                 library_symbol("XCloseDisplay", CloseDisplay),
                                 library_symbol("XInitThreads", InitThreads),
                                 library_symbol("XSetErrorHandler", SetErrorHandler)}};
    return library.load();
  }

  int x11_load_xrandr() {
    using namespace x11;
    static x11_library library {{"libXrandr.so.2", "libXrandr.so"},
                                {library_symbol("XRRGetScreenResources", rr_GetScreenResources),
                                 library_symbol("XRRGetOutputInfo", rr_GetOutputInfo),
                                 library_symbol("XRRGetCrtcInfo", rr_GetCrtcInfo),
                                 library_symbol("XRRFreeScreenResources", rr_FreeScreenResources),
                                 library_symbol("XRRFreeOutputInfo", rr_FreeOutputInfo),
                                 library_symbol("XRRFreeCrtcInfo", rr_FreeCrtcInfo)}};
    return library.load();
  }

  int x11_load_xfixes() {
    using namespace x11;
    static x11_library library {{"libXfixes.so.3", "libXfixes.so"},
                                {library_symbol("XFixesGetCursorImage", fix_GetCursorImage)}};
    return library.load();
  }

  int x11_load_xcb_shm() {
    using namespace x11;
    static x11_library library {{"libxcb-shm.so.0", "libxcb-shm.so"},
                                {library_symbol("xcb_shm_id", shm_id),
                                 library_symbol("xcb_shm_get_image_reply", shm_get_image_reply),
                                 library_symbol("xcb_shm_get_image_unchecked", shm_get_image_unchecked),
                                 library_symbol("xcb_shm_attach", shm_attach),
                                 library_symbol("xcb_shm_attach_checked", shm_attach_checked),
                                 library_symbol("xcb_shm_detach", shm_detach)}};
    return library.load();
  }

  int x11_load_xcb() {
    using namespace x11;
    static x11_library library {{"libxcb.so.1", "libxcb.so"},
                                {library_symbol("xcb_get_extension_data", get_extension_data),
                                 library_symbol("xcb_get_setup", get_setup),
                                 library_symbol("xcb_disconnect", disconnect),
                                 library_symbol("xcb_connection_has_error", connection_has_error),
                                 library_symbol("xcb_connect", connect),
                                 library_symbol("xcb_setup_roots_iterator", setup_roots_iterator),
                                 library_symbol("xcb_generate_id", generate_id),
                                 library_symbol("xcb_request_check", request_check),
                                 library_symbol("xcb_flush", flush)}};
    return library.load();
  }

  void x11_prepare_client() {
    static std::once_flag once;
    std::call_once(once, [] {
      x11::InitThreads();
      // The default handler ends the process; an output that shrinks between
      // the size check and the request must only cost that frame.
      x11::SetErrorHandler(&log_protocol_error);
    });
  }

}  // namespace platf
