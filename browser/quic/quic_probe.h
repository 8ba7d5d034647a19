#pragma once
// The readiness probe: one QUIC dial to the gateway's own UDP listener that
// trusts only the leaf the gateway serves.

#include "common/context.h"
#include "tls_identity/file_identity.h"

#include <string>

namespace quillmere {

  // local_address is the UDP socket's bound "host:port"; an unspecified host
  // is dialled on the loopback address of its family.
  error probeBrowserQUIC(const context_ptr &ctx, const std::string &local_address, const fileIdentity &identity);

}  // namespace quillmere
