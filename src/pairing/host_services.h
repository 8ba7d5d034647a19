#pragma once
// What the pairing protocol asks of the rest of the host that a test may
// want to replace: VM hosting, the tray, the console,
// and the start-up supervision. Each is one replaceable function; the
// defaults describe a host without VM hosting whose tray shows the pairing
// notification, and one that never becomes ready, so that forgetting to wire
// readiness cannot go unnoticed.

#include "services/system_tray.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairhttp::host_services {

  // Virtual-machine hosting: guests registered with the host (any state), the
  // GPU mode name shown on host applications, and the VM entries of the
  // application list. Without VM hosting: none, none, nothing.
  inline std::function<std::size_t()> registered_guest_count = [] { return std::size_t {0}; };
  inline std::function<std::optional<std::string>()> gpu_mode_name = [] { return std::optional<std::string> {}; };
  inline std::function<void(boost::property_tree::ptree &root)> append_vm_applications = [](boost::property_tree::ptree &) {};

  // Tray notification when a client starts PIN pairing.
  inline std::function<void()> notify_pairing_request = [] { ::notify_pairing_request(); };

  // The PIN typed on the console (command-line flag "0"): one line of standard input.
  std::string read_console_pin();
  inline std::function<std::string()> console_pin = read_console_pin;

  // Start-up supervision: requests are served only once the host is ready
  // and until shutdown begins; a failed listener is reported by port.
  inline std::function<bool()> is_application_ready = [] { return false; };
  inline std::function<bool()> shutdown_requested = [] { return false; };
  inline std::function<void(std::uint16_t, std::string_view)> report_listener_failed = [](std::uint16_t, std::string_view) {};

}  // namespace pairhttp::host_services
