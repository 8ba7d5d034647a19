#include "foundation/crypto_cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace crypto {

  namespace {

    // A paired certificate may lie outside its validity period; clients keep
    // the certificate they paired with.
    bool tolerated(int error) {
      return error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED;
    }

    // Verdicts meaning "not this entry": the client may be paired under another one.
    // An unknown issuer belongs here rather than among the tolerated errors:
    // tolerating it would let any certificate from a CA nobody paired pass
    // without a single signature check.
    bool try_next_entry(int error) {
      return error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_INVALID_CA ||
             error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    }

    bio_t bio_over(std::string_view text) {
      return bio_t {BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    }

    std::string bio_text(BIO *bio) {
      char *data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string {};
    }

  }  // namespace

  int tolerant_verify_callback(int ok, X509_STORE_CTX *context) {
    return tolerated(X509_STORE_CTX_get_error(context)) ? 1 : ok;
  }

  paired_cert_store::paired_cert_store():
      context(X509_STORE_CTX_new()) {}

  void paired_cert_store::add(x509_t certificate) {
    x509_store_t store {X509_STORE_new()};
    if (!certificate || !store || X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
      return;
    }
    entries.emplace_back(std::move(certificate), std::move(store));
  }

  void paired_cert_store::clear() {
    entries.clear();
  }

  const char *paired_cert_store::verify(X509 *certificate) {
    int last_error = X509_V_OK;
    if (!context || !certificate) {
      return X509_verify_cert_error_string(X509_V_ERR_UNSPECIFIED);
    }
    // No entry was tried, so OpenSSL has no verdict to name.
    if (entries.empty()) {
      return "no device is paired, so no certificate can verify";
    }
    for (auto &[paired, store] : entries) {
      if (X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) {
        last_error = X509_V_ERR_UNSPECIFIED;
        break;
      }
      X509_STORE_CTX_set_verify_cb(context.get(), tolerant_verify_callback);
      // The paired certificate ends the chain even when it is not self-signed.
      X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);

      const int result = X509_verify_cert(context.get());
      last_error = X509_STORE_CTX_get_error(context.get());
      X509_STORE_CTX_cleanup(context.get());
      if (result == 1) {
        return nullptr;
      }
      if (!try_next_entry(last_error)) {
        break;
      }
    }
    return X509_verify_cert_error_string(last_error);
  }

  x509_t x509_from_pem(std::string_view pem) {
    auto bio = bio_over(pem);
    if (!bio) {
      return nullptr;
    }
    x509_t certificate {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)};
    if (!certificate) {
      ERR_clear_error();  // an unreadable text is an answer, not a pending error
    }
    return certificate;
  }

  pkey_t private_key_from_pem(std::string_view pem) {
    auto bio = bio_over(pem);
    if (!bio) {
      return nullptr;
    }
    pkey_t key {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)};
    if (!key) {
      ERR_clear_error();
    }
    return key;
  }

  std::string x509_to_pem(X509 *certificate) {
    bio_t bio {BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
      return {};
    }
    return bio_text(bio.get());
  }

  std::string private_key_to_pem(EVP_PKEY *key) {
    bio_t bio {BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return {};
    }
    return bio_text(bio.get());
  }

  std::string_view certificate_signature(const X509 *certificate) {
    const ASN1_BIT_STRING *signature = nullptr;
    X509_get0_signature(&signature, nullptr, certificate);
    if (!signature) {
      return {};
    }
    return {reinterpret_cast<const char *>(ASN1_STRING_get0_data(signature)),
            static_cast<std::size_t>(ASN1_STRING_length(signature))};
  }

  std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, std::string_view data) {
    md_ctx_t context {EVP_MD_CTX_new()};
    std::size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) {
      return {};
    }
    std::vector<std::uint8_t> signature(size);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &size) != 1) {
      return {};
    }
    signature.resize(size);
    return signature;
  }

  bool verify_sha256(X509 *certificate, std::string_view data, std::string_view signature) {
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    md_ctx_t context {EVP_MD_CTX_new()};
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1) {
      return false;
    }
    return EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                                 signature.size()) == 1;
  }

}  // namespace crypto
