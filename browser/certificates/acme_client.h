#pragma once
// The ACME client of the certificate job (RFC 8555 with renewal
// information): account registration, "ip" orders with a profile and the
// certificate they replace, HTTP-01 challenges, and renewal windows.

#include "certificates/acme_jws.h"
#include "certificates/certificate_state.h"
#include "common/http_client.h"
#include "common/wall_time.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

  // Publishes and withdraws key authorisations for the challenge server.
  class http01_provider {
  public:
    virtual ~http01_provider() = default;
    virtual error Present(const std::string &domain, const std::string &token, const std::string &keyAuthorization) = 0;
    virtual error CleanUp(const std::string &domain, const std::string &token, const std::string &keyAuthorization) = 0;
  };

  struct renewal_info {
    wall_time start;
    wall_time end;
    std::chrono::seconds retry_after {0};
  };

  struct issued_certificate {
    std::string chain_pem;  // leaf first, then the issuer chain
    std::string key_pem;
  };

  struct certificate_order {
    std::string ip;
    bool bundle = true;
    std::string profile;
    std::string replaces;  // renewal-information identifier of the replaced certificate
  };

  class acme_client {
  public:
    acme_client(std::string directory_url, acme_signer signer, std::optional<acme_registration> registration, const http_client &http,
                std::chrono::seconds certificate_timeout);

    void set_provider(http01_provider *provider) { provider_ = provider; }
    outcome<acme_registration> register_account(bool terms_agreed, const std::string &email);
    outcome<renewal_info> fetch_renewal_info(X509 *leaf);
    outcome<issued_certificate> obtain(const certificate_order &order);

  private:
    struct response {
      long status = 0;
      std::string location;
      std::string retry_after;
      std::string body;
      nlohmann::json json;
    };

    error load_directory();
    outcome<std::string> fresh_nonce();
    // A signed POST; an empty payload is POST-as-GET. Retries refused nonces.
    outcome<response> post(const std::string &url, const std::string &payload, bool use_jwk = false, const std::string &accept = {});
    outcome<nlohmann::json> poll(const std::string &url, const std::string &until, std::chrono::steady_clock::time_point deadline);
    error solve_authorization(const std::string &url, std::chrono::steady_clock::time_point deadline);

    std::string directory_url_;
    acme_signer signer_;
    std::optional<acme_registration> registration_;
    const http_client &http_;
    std::chrono::seconds certificate_timeout_;
    http01_provider *provider_ = nullptr;
    std::map<std::string, std::string> directory_;
    std::vector<std::string> nonces_;
  };

  // The renewal-information identifier: AKI key id and serial, both base64url.
  outcome<std::string> ari_certificate_id(X509 *leaf);
  // Seconds or an HTTP date; empty when it is neither.
  std::optional<std::chrono::seconds> parse_retry_after(const std::string &text, wall_time now);

}  // namespace quillmere
