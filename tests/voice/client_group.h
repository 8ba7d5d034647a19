#pragma once
// The companion group as a streaming client works it out from the two
// certificates, written from the derivation the host and every client share
// and not from the host's code: the texts below are that shared contract,
// and a host that drifts from them puts its clients in another group.

#include <string>

namespace voice_test {

  struct client_group {
    std::string name;
    std::string password;
  };

  // Empty name and password when either text holds no certificate.
  client_group client_side_group(const std::string &host_pem, const std::string &client_pem);

}  // namespace voice_test
