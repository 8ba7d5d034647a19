#pragma once
// Port forwarding on the local Internet gateway (UPnP IGD): the host's
// ports and the voice companion's, renewed on a refresh thread and removed
// at shutdown.

#include "foundation/deinit.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct UPNPUrls;
struct IGDdatas;

namespace upnp {

  inline constexpr std::chrono::seconds refresh_interval {120};
  inline constexpr const char *lease_seconds = "3600";

  struct port_mapping {
    std::string external_port;
    std::string internal_port;  // always the external port
    std::string ip_protocol;  // "TCP" or "UDP"
    std::string description;
    bool companion;  // the voice companion's entries drive the status word
  };

  // The entries the settings ask for, in the order they are mapped.
  std::vector<port_mapping> mapping_list_from_settings();

  class deinit_t: public platf::deinit_t {
  public:
    // The interval between passes is only ever shortened by tests.
    explicit deinit_t(std::chrono::milliseconds interval = refresh_interval);
    // Joins the refresh thread, which ends once "shutdown" is set.
    ~deinit_t() override;

    void refresh_mappings();

    const std::vector<port_mapping> &mappings() const { return mappings_; }

  private:
    std::vector<port_mapping> mappings_;
    std::chrono::milliseconds interval_;
    std::thread refresh_thread_;
  };

  // A guard when the UPnP flag is set or the voice companion's port mapping
  // is on; null otherwise.
  std::unique_ptr<platf::deinit_t> start_port_mapping();

  // 0 pending, 1 the companion entries are mapped, 2 they failed.
  int sonobus_mapping_status();

  bool open_ipv6_pinholes(const std::vector<port_mapping> &mappings);
  void remove_mappings(const std::vector<port_mapping> &mappings, const UPNPUrls &urls, const IGDdatas &data);

}  // namespace upnp
