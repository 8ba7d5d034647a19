#pragma once
// One gateway found by a discovery pass, and the requests made of it.

#include "services/upnp.h"

#include <miniupnpc/miniupnpc.h>

#include <string>

namespace upnp::detail {

  // Null when discovery answered nothing or failed (logged by the caller).
  UPNPDev *discover(bool ipv6);

  // The text for a valid-IGD lookup result other than 1 or 2.
  const char *igd_status_text(int status);

  // Maps, renews or leaves one entry; true when the gateway now forwards it.
  bool map_entry(const port_mapping &mapping, const UPNPUrls &urls, const IGDdatas &data, const std::string &lan_address);

}  // namespace upnp::detail
