#pragma once
// Who is at the other end of a loopback TCP connection: the kernel's socket
// diagnostics find the peer's own socket by the address pair and report the
// user that owns it. The bridge serves only the host's own user.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace browser {

  // The owner of the TCP socket whose local end is `peer` and whose remote
  // end is `local` (both IPv4); nothing when the kernel does not know it
  // (closed meanwhile, or the query failed).
  std::optional<uid_t> tcp_socket_owner(const sockaddr_in &peer, const sockaddr_in &local);

  // The connected socket's peer belongs to this process's effective user.
  bool peer_is_own_user(int connected_socket);

}  // namespace browser
