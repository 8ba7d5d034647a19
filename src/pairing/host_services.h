#pragma once
// What the pairing protocol asks of the rest of the host that a test may
// want to replace: VM hosting, the tray and the console. Each is one
// replaceable function; the defaults describe a host without VM hosting
// whose tray shows the pairing notification.

#include "services/system_tray.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <optional>
#include <string>

namespace pairhttp::host_services {

  // Virtual-machine hosting: guests registered with the host (any state), the
  // GPU mode name shown on host applications, and the VM entries of the
  // application list. Without VM hosting: none, none, nothing.
  inline std::function<std::size_t()> registered_guest_count = [] { return std::size_t {0}; };
  inline std::function<std::optional<std::string>()> gpu_mode_name = [] { return std::optional<std::string> {}; };
  inline std::function<void(boost::property_tree::ptree &root)> append_vm_applications = [](boost::property_tree::ptree &) {};

  // Tray notification when a client starts PIN pairing.
  inline std::function<void()> notify_pairing_request = [] { ::notify_pairing_request(); };

  // Asks for the PIN of the client's waiting pairing on the console
  // (command-line flag "0"); the line typed arrives later through
  // deliver_console_pin. The pairing servers point it at their console
  // reader while they run; until then nobody is asked.
  inline std::function<void(const std::string &uniqueid)> ask_console_pin = [](const std::string &) {};

}  // namespace pairhttp::host_services
