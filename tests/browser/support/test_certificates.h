#pragma once
// Certificates made on the spot for the gateway's tests: leaves for IP
// addresses or names, with the validity, key usages and issuer a case needs.

#include <chrono>
#include <string>
#include <vector>

namespace gateway_test {

  struct certificate_request {
    std::vector<std::string> ips;
    std::vector<std::string> dns;
    std::chrono::seconds not_before_offset {-3600};  // from now
    std::chrono::seconds lifetime {std::chrono::hours(24 * 6)};
    bool is_ca = false;
    std::vector<std::string> extended_usages {"serverAuth"};  // empty: no extension
    const struct issued_pair *issuer = nullptr;  // self-signed when null
  };

  struct issued_pair {
    std::string certificate_pem;
    std::string key_pem;
  };

  issued_pair make_certificate(const certificate_request &request);
  // A CA that signs leaves.
  issued_pair make_authority(const std::string &name);

}  // namespace gateway_test
