#pragma once
// The X11 family is opened at run time; these pointers are its entry points
// once the matching loader has returned 0.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace platf::x11 {

  // libX11
  extern decltype(&::XGetImage) GetImage;
  extern decltype(&::XOpenDisplay) OpenDisplay;
  extern decltype(&::XGetWindowAttributes) GetWindowAttributes;
  extern decltype(&::XFree) Free;
  extern decltype(&::XCloseDisplay) CloseDisplay;
  extern decltype(&::XInitThreads) InitThreads;
  extern decltype(&::XSetErrorHandler) SetErrorHandler;

  // libXrandr
  extern decltype(&::XRRGetScreenResources) rr_GetScreenResources;
  extern decltype(&::XRRGetOutputInfo) rr_GetOutputInfo;
  extern decltype(&::XRRGetCrtcInfo) rr_GetCrtcInfo;
  extern decltype(&::XRRFreeScreenResources) rr_FreeScreenResources;
  extern decltype(&::XRRFreeOutputInfo) rr_FreeOutputInfo;
  extern decltype(&::XRRFreeCrtcInfo) rr_FreeCrtcInfo;

  // libXfixes
  extern decltype(&::XFixesGetCursorImage) fix_GetCursorImage;

  // libxcb-shm; shm_id is the extension descriptor, a data object
  extern xcb_extension_t *shm_id;
  extern decltype(&::xcb_shm_get_image_reply) shm_get_image_reply;
  extern decltype(&::xcb_shm_get_image_unchecked) shm_get_image_unchecked;
  extern decltype(&::xcb_shm_attach) shm_attach;
  extern decltype(&::xcb_shm_attach_checked) shm_attach_checked;
  extern decltype(&::xcb_shm_detach) shm_detach;

  // libxcb
  extern decltype(&::xcb_get_extension_data) get_extension_data;
  extern decltype(&::xcb_get_setup) get_setup;
  extern decltype(&::xcb_disconnect) disconnect;
  extern decltype(&::xcb_connection_has_error) connection_has_error;
  extern decltype(&::xcb_connect) connect;
  extern decltype(&::xcb_setup_roots_iterator) setup_roots_iterator;
  extern decltype(&::xcb_generate_id) generate_id;
  extern decltype(&::xcb_request_check) request_check;
  extern decltype(&::xcb_flush) flush;

}  // namespace platf::x11

namespace platf {

  // Each opens its library once and resolves every entry point; 0 on success.
  // A failed attempt is repeated at the next call.
  int x11_load_xlib();
  int x11_load_xrandr();
  int x11_load_xfixes();
  int x11_load_xcb_shm();
  int x11_load_xcb();

  // Thread support and a protocol-error handler that logs instead of ending
  // the process; both before the first connection is opened.
  void x11_prepare_client();

}  // namespace platf
