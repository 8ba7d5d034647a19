#include "foundation/crypto_identity.h"
#include "foundation/crypto_cert.h"
#include "foundation/logging.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

namespace crypto {

  namespace {

    constexpr long validity_seconds = 630720000;  // 7300 days
    constexpr int serial_bits = 159;

    std::nullopt_t failed(const char *step) {
      const unsigned long code = ERR_peek_last_error();
      char reason[256] = "unknown reason";
      if (code != 0) {
        ERR_error_string_n(code, reason, sizeof(reason));
      }
      ERR_clear_error();
      BOOST_LOG(error_log) << "Couldn't create self-signed identity: " << step << " failed "
                           << logging::wrap_in_brackets(reason);
      return std::nullopt;
    }

    pkey_t generate_rsa_key(int bits) {
      pkey_ctx_t context {EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr)};
      EVP_PKEY *key = nullptr;
      if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
          EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1) {
        return nullptr;
      }
      return pkey_t {key};
    }

    bool set_random_serial(X509 *certificate) {
      bignum_t serial {BN_new()};
      if (!serial || BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        return false;
      }
      BN_set_negative(serial.get(), 0);
      ASN1_INTEGER *number = BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
      return number != nullptr;
    }

    bool set_name(X509 *certificate, std::string_view common_name) {
      X509_NAME *name = X509_get_subject_name(certificate);
      return name &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(common_name.data()),
                                        static_cast<int>(common_name.size()), -1, 0) == 1 &&
             X509_set_issuer_name(certificate, name) == 1;
    }

  }  // namespace

  std::optional<self_signed_identity> create_self_signed_identity(std::string_view common_name, int key_bits) {
    ERR_clear_error();  // so a failure reports its own reason
    auto key = generate_rsa_key(key_bits);
    if (!key) {
      return failed("RSA key generation");
    }
    x509_t certificate {X509_new()};
    if (!certificate) {
      return failed("certificate allocation");
    }
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
      return failed("setting the version");
    }
    if (!set_random_serial(certificate.get())) {
      return failed("setting the serial number");
    }
    // Both ends from one moment, so the validity is exactly the fixed span.
    std::time_t now = std::time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, 0, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 0, validity_seconds, &now)) {
      return failed("setting the validity");
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) {
      return failed("setting the public key");
    }
    if (!set_name(certificate.get(), common_name)) {
      return failed("setting the subject");
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
      return failed("signing");
    }

    self_signed_identity identity {x509_to_pem(certificate.get()), private_key_to_pem(key.get())};
    if (identity.certificate_pem.empty() || identity.private_key_pem.empty()) {
      return failed("writing PEM");
    }
    return identity;
  }

}  // namespace crypto
