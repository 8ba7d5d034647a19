#include "services/upnp_gateway.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>

namespace upnp::detail {

  namespace {

    constexpr int no_such_entry = 714;
    constexpr int not_authorized = 606;
    constexpr const char *static_lease = "0";

    int add(const port_mapping &mapping, const UPNPUrls &urls, const IGDdatas &data, const std::string &lan_address,
            const char *lease) {
      return UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, mapping.external_port.c_str(),
                                 mapping.internal_port.c_str(), lan_address.c_str(), mapping.description.c_str(),
                                 mapping.ip_protocol.c_str(), nullptr, lease);
    }

    int remove(const port_mapping &mapping, const UPNPUrls &urls, const IGDdatas &data) {
      return UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, mapping.external_port.c_str(),
                                    mapping.ip_protocol.c_str(), nullptr);
    }

    bool shutdown_requested() {
      return process_mail_hub->get_or_create_event<bool>("shutdown")->is_set();
    }

  }  // namespace

  UPNPDev *discover(bool ipv6) {
    int error = 0;
    auto devices = upnpDiscover(2000, nullptr, nullptr, 0, ipv6 ? 1 : 0, 2, &error);
    if (devices && error != 0) {
      freeUPNPDevlist(devices);
      return nullptr;
    }
    return devices;
  }

  const char *igd_status_text(int status) {
    switch (status) {
      case 0:
        return "No IGD device found";
      case 3:
        return "A UPnP device has been found,  but it wasn't recognized as an IGD";
      default:
        return "Unknown status";
    }
  }

  bool map_entry(const port_mapping &mapping, const UPNPUrls &urls, const IGDdatas &data, const std::string &lan_address) {
    const auto &port = mapping.external_port;
    BOOST_LOG(debug_log) << "Checking for existing UPnP port mapping for " << port;

    char client[16] {}, internal_port[6] {}, description[80] {}, enabled[4] {}, lease[16] {};
    int result = UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, port.c_str(),
                                                  mapping.ip_protocol.c_str(), nullptr, client, internal_port,
                                                  description, enabled, lease);

    const char *requested_lease = lease_seconds;
    bool static_retry = true;
    if (result == no_such_entry) {
      BOOST_LOG(debug_log) << "Mapping entry not found for " << port;
    }
    else if (result != 0) {
      BOOST_LOG(error_log) << "UPNP_GetSpecificPortMappingEntry() failed: " << result;
      if (result != not_authorized) {
        requested_lease = static_lease;
        static_retry = false;
      }
    }
    else if (lan_address != client) {
      BOOST_LOG(warning_log) << "UPnP conflict detected with: " << client;
      if (int deleted = remove(mapping, urls, data); deleted != 0) {
        BOOST_LOG(error_log) << "Unable to delete conflicting UPnP port mapping: " << deleted;
        return false;
      }
    }
    else if (std::strtol(lease, nullptr, 10) != 0) {
      BOOST_LOG(debug_log) << "Mapping entry found for " << port << " (" << lease << " seconds remaining)";
    }
    else {
      BOOST_LOG(debug_log) << "Static mapping entry found for " << port;
      return true;
    }

    result = add(mapping, urls, data, lan_address, requested_lease);
    if (result != 0 && static_retry) {
      BOOST_LOG(debug_log) << "Trying static mapping after failure: " << result;
      result = add(mapping, urls, data, lan_address, static_lease);
    }
    if (result != 0) {
      BOOST_LOG(error_log) << "Failed to map " << mapping.ip_protocol << ' ' << mapping.internal_port << ": " << result;
      return false;
    }
    BOOST_LOG(debug_log) << "Successfully mapped " << mapping.ip_protocol << ' ' << mapping.internal_port;
    return true;
  }

}  // namespace upnp::detail

namespace upnp {

  void remove_mappings(const std::vector<port_mapping> &mappings, const UPNPUrls &urls, const IGDdatas &data) {
    for (const auto &mapping : mappings) {
      int result = detail::remove(mapping, urls, data);
      if (result == 0 || result == detail::no_such_entry) {
        BOOST_LOG(debug_log) << "Successfully unmapped " << mapping.ip_protocol << ' ' << mapping.internal_port;
      }
      else {
        BOOST_LOG(warning_log) << "Failed to unmap " << mapping.ip_protocol << ' ' << mapping.internal_port << ": " << result;
      }
    }
  }

  bool open_ipv6_pinholes(const std::vector<port_mapping> &mappings) {
    auto devices = detail::discover(true);
    if (!devices) {
      BOOST_LOG(debug_log) << "Couldn't discover any IPv6 UPNP devices";
      return false;
    }
    UPNPUrls urls {};
    IGDdatas data {};
    char lan_address[46] {};
    int status = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
    freeUPNPDevlist(devices);

    bool last_succeeded = false;
    if (status != 1 && status != 2) {
      BOOST_LOG(debug_log) << "No valid IPv6 IGD: " << detail::igd_status_text(status);
    }
    else if (!data.IPv6FC.controlurl[0]) {
      BOOST_LOG(debug_log) << "IPv6 Firewall Control is not supported by the IGD";
    }
    else {
      int firewall_enabled = 0, pinhole_allowed = 0;
      int result = UPNP_GetFirewallStatus(urls.controlURL_6FC, data.IPv6FC.servicetype, &firewall_enabled, &pinhole_allowed);
      if (result != 0) {
        BOOST_LOG(debug_log) << "Failed to get IPv6 firewall status: " << result;
      }
      else {
        BOOST_LOG(debug_log) << "UPnP IPv6 firewall control available. Firewall is "
                             << (firewall_enabled ? "enabled" : "disabled") << ", pinhole is "
                             << (pinhole_allowed ? "allowed" : "disallowed");
        if (!pinhole_allowed) {
          BOOST_LOG(debug_log) << "IPv6 pinholes are not allowed by the IGD";
        }
        for (const auto &mapping : mappings) {
          if (!pinhole_allowed || detail::shutdown_requested()) {
            break;
          }
          char unique_id[8] {};
          result = UPNP_AddPinhole(urls.controlURL_6FC, data.IPv6FC.servicetype, "", "0", lan_address,
                                   mapping.internal_port.c_str(), mapping.ip_protocol.c_str(), lease_seconds, unique_id);
          last_succeeded = result == 0;
          if (last_succeeded) {
            BOOST_LOG(debug_log) << "Successfully created pinhole for " << mapping.ip_protocol << ' ' << mapping.internal_port;
          }
          else {
            BOOST_LOG(debug_log) << "Failed to create pinhole for " << mapping.ip_protocol << ' ' << mapping.internal_port
                                 << ": " << result;
          }
        }
      }
    }
    FreeUPNPUrls(&urls);
    return last_succeeded;
  }

}  // namespace upnp
