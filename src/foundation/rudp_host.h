#pragma once
// The reliable-UDP host that carries the control stream. Declared here beside
// the other network helpers; the reliable-UDP transport library defines both
// functions, so only code that links that library may call them.

#include "foundation/network.h"

#include <cstdint>
#include <memory>

struct rudp_host;
struct rudp_address;

namespace net {

  // Disconnects every peer at once (no acknowledgements awaited), then destroys the host.
  void destroy_rudp_host(rudp_host *host);

  struct rudp_host_deleter {
    void operator()(rudp_host *host) const { destroy_rudp_host(host); }
  };

  using rudp_host_t = std::unique_ptr<rudp_host, rudp_host_deleter>;

  // Binds the family's any-address at the port: 128 peers, up to 255 channels,
  // unlimited bandwidth, quality-of-service marking on. Fills `address`, which
  // the caller keeps. Empty when the host cannot be created (port taken).
  rudp_host_t create_rudp_host(address_family_kind family, rudp_address &address, std::uint16_t port);

}  // namespace net
