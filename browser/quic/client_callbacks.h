#pragma once
// What every QUIC client of ours hands the QUIC library: the TLS library's
// crypto callbacks, random bytes and fresh connection ids. Each client adds
// its own events (handshake done, stream data) to the result.

#include <ngtcp2/ngtcp2.h>

namespace quillmere {

  ngtcp2_callbacks quic_client_callbacks();

}  // namespace quillmere
