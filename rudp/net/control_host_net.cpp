// The foundation's network helpers declare the control-stream host; this is
// their definition over the transport, kept out of the transport library so
// that it stays independent of the host.
#include "foundation/rudp_host.h"

#include "rudp/control_host.h"

namespace net {

  rudp_host_t create_rudp_host(address_family_kind family, rudp_address &address, std::uint16_t port) {
    return rudp_host_t(rudp_control_host_create(family == address_family_kind::BOTH, address, port));
  }

  void destroy_rudp_host(rudp_host *host) {
    rudp_control_host_destroy(host);
  }

}  // namespace net
