/*
 * Opens and closes the control stream's host through the general rudp functions, with the library
 * initialised once per process however many hosts are made.
 */
#include "rudp/control_host.h"

#include <mutex>

namespace {

  constexpr std::size_t control_peers = 128;

}  // namespace

rudp_host *rudp_control_host_create(bool dual_stack, rudp_address &address, std::uint16_t port) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { rudp_initialize(); });

  // A failure to resolve or set the port shows as a failed bind below.
  rudp_address_set_host(&address, dual_stack ? "::" : "0.0.0.0");
  rudp_address_set_port(&address, port);
  rudp_host *host = rudp_host_create(dual_stack ? AF_INET6 : AF_INET, &address, control_peers, 0, 0, 0);
  if (host != nullptr) {
    rudp_socket_set_option(host->socket, RUDP_SOCKOPT_QOS, 1);
  }
  return host;
}

void rudp_control_host_destroy(rudp_host *host) {
  if (host == nullptr) {
    return;
  }
  // The peers go first because the disconnects need the socket, which rudp_host_destroy closes
  // before anything else.
  for (std::size_t i = 0; i < host->peer_count; ++i) {
    rudp_peer_disconnect(&host->peers[i], 0);
  }
  rudp_host_destroy(host);
}
