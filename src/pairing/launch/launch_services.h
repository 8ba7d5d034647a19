#pragma once
// What launch, resume and cancel ask of the application runner, the display
// matching and VM hosting. Each is one replaceable function so that a test
// can stand in for it; the application and display entries reach the host's
// own runner and display matching, the VM ones are what this host does
// without VM hosting: no VM applications.

#include "display/display_matching.h"
#include "pairing/launch/launch_protocol.h"
#include "services/app_runner.h"
#include "stream/launch_session.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <string>

namespace pairhttp::launch_services {

  // 0 launched, 404 no such application, -1 a command failed (already stopped again).
  inline std::function<int(int appid, const rtsp_stream::launch_session_ptr &launch)> launch_app =
    [](int appid, const rtsp_stream::launch_session_ptr &launch) { return ::launch_app(appid, launch); };

  // Stops the application and runs its undo commands; harmless when none runs.
  inline std::function<void()> stop_app = [] { ::stop_app(); };

  // Id of the running application, 0 when none.
  inline std::function<int()> running_app_id = [] { return ::app_is_running(); };

  // Whether the display that the client matched still has its mode.
  inline std::function<bool(const std::string &display_match, int width, int height, int fps)> display_mode_still_matches =
    [](const std::string &display_match, int width, int height, int fps) {
      return host_display::mode_still_matches(display_match, width, height, fps);
    };

  // VM applications (ids from 10000): whether the id belongs to a VM, the
  // forwarding of a launch into its guest (writes the reply itself), and
  // the forwarding of "/cancel" to every proxied guest.
  inline std::function<bool(int appid)> is_vm_app_id = [](int) { return false; };
  inline std::function<void(int vm_id, const launch_request_t &request, boost::property_tree::ptree &reply)>
    forward_launch_to_guest = [](int, const launch_request_t &, boost::property_tree::ptree &) {};
  inline std::function<void()> forward_cancel_to_guests = [] {};

}  // namespace pairhttp::launch_services
