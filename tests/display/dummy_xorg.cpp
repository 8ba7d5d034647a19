// GoogleTest (through dummy_xorg.h) first: the Xlib headers define macros such as None and Bool.
#include "dummy_xorg.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace test_support {

  bool move_active_crtc_to(int x) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
      return false;
    }
    const Window root = DefaultRootWindow(display);
    XRRScreenResources *resources = XRRGetScreenResourcesCurrent(display, root);
    bool moved = false;
    for (int i = 0; resources && i < resources->noutput && !moved; ++i) {
      RROutput output_id = resources->outputs[i];
      XRROutputInfo *output = XRRGetOutputInfo(display, resources, output_id);
      if (output && output->crtc) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, output->crtc);
        XRRSetScreenSize(display, root, x + static_cast<int>(crtc->width), static_cast<int>(crtc->height), 1016, 286);
        moved = XRRSetCrtcConfig(display, resources, output->crtc, CurrentTime, x, 0, crtc->mode, RR_Rotate_0, &output_id, 1) ==
                RRSetConfigSuccess;
        XRRFreeCrtcInfo(crtc);
      }
      if (output) {
        XRRFreeOutputInfo(output);
      }
    }
    if (resources) {
      XRRFreeScreenResources(resources);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return moved;
  }

}  // namespace test_support
