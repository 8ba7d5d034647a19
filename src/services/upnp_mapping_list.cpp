#include "services/upnp.h"
#include "services/upnp_status.h"

#include "foundation/config.h"
#include "foundation/network.h"

namespace upnp {

  namespace {

    bool upnp_flag_set() {
      return (config::host.flags & config::flag::upnp) != 0;
    }

    bool companion_mapping_on() {
      return config::voice.sonobus_enable && config::voice.sonobus_portmap;
    }

    struct host_port {
      int offset;
      const char *protocol;
      const char *description;
    };

    const host_port host_ports[] {
      {21, "TCP", "Veltrane - RTSP"},
      {9, "UDP", "Veltrane - Video"},
      {11, "UDP", "Veltrane - Audio"},
      {10, "UDP", "Veltrane - Control"},
      {0, "TCP", "Veltrane - Client HTTP"},
      {-5, "TCP", "Veltrane - Client HTTPS"},
    };

    port_mapping entry(int port, const char *protocol, const char *description, bool companion) {
      auto text = std::to_string(port);
      return {text, text, protocol, description, companion};
    }

  }  // namespace

  std::vector<port_mapping> mapping_list_from_settings() {
    std::vector<port_mapping> list;
    if (upnp_flag_set()) {
      for (const auto &port : host_ports) {
        list.push_back(entry(net::offset_port(port.offset), port.protocol, port.description, false));
      }
      if (net::net_type_from_text(config::pairing.origin_web_ui_allowed) == net::net_type::WAN) {
        list.push_back(entry(net::offset_port(1), "TCP", "Veltrane - Web UI", false));
      }
    }
    if (companion_mapping_on()) {
      list.push_back(entry(config::voice.sonobus_server_port, "TCP", "Veltrane - Sonobus TCP", true));
      list.push_back(entry(config::voice.sonobus_server_port, "UDP", "Veltrane - Sonobus UDP", true));
      companion_status = 0;
    }
    return list;
  }

  int sonobus_mapping_status() {
    return companion_status;
  }

  std::unique_ptr<platf::deinit_t> start_port_mapping() {
    if (!upnp_flag_set() && !companion_mapping_on()) {
      return nullptr;
    }
    return std::make_unique<deinit_t>();
  }

}  // namespace upnp
