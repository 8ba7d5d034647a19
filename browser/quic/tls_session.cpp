/*
 * Turns a PEM identity into GnuTLS credentials and caches them for as long as the same identity is
 * in use. current() reports no errors: without a usable identity it returns empty credentials.
 */
#include "quic/tls_session.h"

namespace quillmere {

  // Versions, ciphers and groups are cleared before the wanted ones are added, so none of NORMAL's
  // remain. Compatibility mode is off because QUIC forbids it.
  const char *const quic_tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1";

  outcome<std::shared_ptr<quic_credentials>> quic_credentials::from_identity(const tls_certificate &identity) {
    std::shared_ptr<quic_credentials> credentials(new quic_credentials());
    if (gnutls_certificate_allocate_credentials(&credentials->native_) != GNUTLS_E_SUCCESS) {
      return error("QUIC credentials could not be allocated");
    }
    gnutls_datum_t chain {reinterpret_cast<unsigned char *>(const_cast<char *>(identity.chain_pem.data())),
                          static_cast<unsigned int>(identity.chain_pem.size())};
    gnutls_datum_t key {reinterpret_cast<unsigned char *>(const_cast<char *>(identity.key_pem.data())),
                        static_cast<unsigned int>(identity.key_pem.size())};
    int loaded = gnutls_certificate_set_x509_key_mem2(credentials->native_, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (loaded < 0) {
      // The early return releases native_ through the destructor.
      return error(std::string("QUIC identity rejected: ") + gnutls_strerror(loaded));
    }
    return credentials;
  }

  std::shared_ptr<quic_credentials> quic_credentials::empty() {
    std::shared_ptr<quic_credentials> credentials(new quic_credentials());
    gnutls_certificate_allocate_credentials(&credentials->native_);
    return credentials;
  }

  quic_credentials::~quic_credentials() {
    if (native_) {
      gnutls_certificate_free_credentials(native_);
    }
  }

  std::shared_ptr<quic_credentials> quic_credential_cache::current() {
    auto identity = identity_->getCertificate();
    if (!identity) {
      return quic_credentials::empty();
    }
    // Held during the build too, so that threads arriving together build the credentials once.
    std::lock_guard lock(mutex_);
    if (built_ && built_for_ == *identity) {
      return built_;
    }
    // A failed build leaves the cached pair untouched and is tried again on the next call.
    auto made = quic_credentials::from_identity(**identity);
    if (!made) {
      return quic_credentials::empty();
    }
    built_for_ = *identity;
    built_ = *made;
    return built_;
  }

}  // namespace quillmere
