#pragma once
// What the pairing protocol asks of the rest of the host: applications, the
// encoder probe, the tray, the console, and the start-up supervision. Each is
// one replaceable function, set by the host's start-up; the defaults describe
// a host with no applications, H.264 only, no tray, and one that never
// becomes ready, so that forgetting to wire readiness cannot go unnoticed.

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairhttp::host_services {

  // Encoder probe result: support modes 1 none, 2 8-bit, 3 8- and 10-bit.
  struct codec_support {
    int hevc_mode = 1;
    int av1_mode = 1;
    bool h264_yuv444 = false;
    bool hevc_yuv444 = false;
    bool av1_yuv444 = false;
  };

  struct application {
    std::string name;
    std::string id;  // decimal text
  };

  inline std::function<codec_support()> encoder_support = [] { return codec_support {}; };

  // In applications-file order.
  inline std::function<std::vector<application>()> applications = [] { return std::vector<application> {}; };

  // The cover image to send; unknown ids get the default image.
  inline std::function<std::string(int)> application_image_path = [](int) {
    return std::string(VELTRANE_SHARE_DIR) + "/box.png";
  };

  // Id of the running application, 0 when none.
  inline std::function<int()> running_application_id = [] { return 0; };

  // MAC address of the interface that holds the address.
  inline std::function<std::string(const boost::asio::ip::address &)> interface_mac_address =
    [](const boost::asio::ip::address &) { return std::string("00:00:00:00:00:00"); };

  // Virtual-machine hosting: guests registered with the host (any state), the
  // GPU mode name shown on host applications, and the VM entries of the
  // application list. Without VM hosting: none, none, nothing.
  inline std::function<std::size_t()> registered_guest_count = [] { return std::size_t {0}; };
  inline std::function<std::optional<std::string>()> gpu_mode_name = [] { return std::optional<std::string> {}; };
  inline std::function<void(boost::property_tree::ptree &root)> append_vm_applications = [](boost::property_tree::ptree &) {};

  // Tray notification when a client starts PIN pairing.
  inline std::function<void()> notify_pairing_request = [] {};

  // The PIN typed on the console (command-line flag "0"): one line of standard input.
  std::string read_console_pin();
  inline std::function<std::string()> console_pin = read_console_pin;

  // Start-up supervision: requests are served only once the host is ready
  // and until shutdown begins; a failed listener is reported by port.
  inline std::function<bool()> is_application_ready = [] { return false; };
  inline std::function<bool()> shutdown_requested = [] { return false; };
  inline std::function<void(std::uint16_t, std::string_view)> report_listener_failed = [](std::uint16_t, std::string_view) {};

}  // namespace pairhttp::host_services
