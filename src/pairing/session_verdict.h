#pragma once
// What the pairing HTTPS handshake found out about a client certificate, kept
// in a slot of the connection's own TLS session: every decision about a
// request reads the verdict of the connection it came on. (Another live
// connection may come from the same client address and port, to another
// address of this host or through a port-preserving NAT.)

#include <openssl/ssl.h>

#include <atomic>

namespace pairhttp {

  // Index of the TLS session data slot that holds 1 when the client
  // certificate verified and null when it did not; -1 until first needed.
  extern std::atomic<int> verified_flag_slot;
  int obtain_verified_flag_slot();

  // True when the slot exists and this session's slot is set.
  bool session_verified(SSL *session);

}  // namespace pairhttp
