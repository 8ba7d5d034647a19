#pragma once
// Owning handles over OpenSSL objects: each frees its object with the matching
// OpenSSL function, so no path can leak a context or a key.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace crypto {

  template <class T, void (*free_function)(T *)>
  struct openssl_deleter {
    void operator()(T *object) const { free_function(object); }
  };

  template <class T, void (*free_function)(T *)>
  using openssl_ptr = std::unique_ptr<T, openssl_deleter<T, free_function>>;

  // The digest-context deleter, named so that code digesting files in steps can use it.
  void md_ctx_free(EVP_MD_CTX *context);

  using x509_t = openssl_ptr<X509, X509_free>;
  using x509_store_t = openssl_ptr<X509_STORE, X509_STORE_free>;
  using x509_store_ctx_t = openssl_ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
  using pkey_t = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;
  using pkey_ctx_t = openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
  using md_ctx_t = openssl_ptr<EVP_MD_CTX, md_ctx_free>;
  using cipher_ctx_t = openssl_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
  using bignum_t = openssl_ptr<BIGNUM, BN_free>;
  using bio_t = openssl_ptr<BIO, BIO_free_all>;

}  // namespace crypto
