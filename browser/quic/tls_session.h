#pragma once
// GnuTLS sessions for QUIC, server and client side: TLS 1.3 only, "h3",
// and the server's certificate taken from the identity current when the
// connection begins.

#include "common/error.h"
#include "tls_identity/file_identity.h"

#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

  // Credentials built from one identity; sessions keep them alive.
  class quic_credentials {
  public:
    static outcome<std::shared_ptr<quic_credentials>> from_identity(const tls_certificate &identity);
    static std::shared_ptr<quic_credentials> empty();
    ~quic_credentials();
    quic_credentials(const quic_credentials &) = delete;
    quic_credentials &operator=(const quic_credentials &) = delete;
    gnutls_certificate_credentials_t native() const { return native_; }

  private:
    quic_credentials() = default;
    gnutls_certificate_credentials_t native_ = nullptr;
  };

  // Rebuilds the credentials only when the identity in use changed.
  class quic_credential_cache {
  public:
    explicit quic_credential_cache(std::shared_ptr<fileIdentity> identity): identity_(std::move(identity)) {}
    // Empty credentials when no identity serves: the handshake then fails.
    std::shared_ptr<quic_credentials> current();

  private:
    std::shared_ptr<fileIdentity> identity_;
    std::mutex mutex_;
    certificate_ptr built_for_;
    std::shared_ptr<quic_credentials> built_;
  };

  extern const char *const quic_tls_priority;

  struct gnutls_session_free {
    void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
  };
  using gnutls_session_ptr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, gnutls_session_free>;

}  // namespace quillmere
