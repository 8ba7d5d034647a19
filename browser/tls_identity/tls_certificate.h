#pragma once
// A TLS identity as the servers use it: the chain in file order, the private
// key, the parsed leaf, and the PEM texts they came from.

#include "common/error.h"
#include "common/wall_time.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

  struct x509_free {
    void operator()(X509 *certificate) const { X509_free(certificate); }
  };
  struct pkey_free {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
  };
  using x509_ptr = std::unique_ptr<X509, x509_free>;
  using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

  struct tls_certificate {
    std::vector<x509_ptr> chain;  // leaf first
    pkey_ptr key;
    std::string chain_pem;  // the certificate blocks, in order
    std::string key_pem;  // the private key block
    wall_time not_before;
    wall_time not_after;

    X509 *leaf() const { return chain.front().get(); }
  };

  using certificate_ptr = std::shared_ptr<const tls_certificate>;

  struct pem_block {
    std::string type;
    std::string text;  // the whole block, BEGIN and END lines included
    std::string der;
  };
  // Every well-formed PEM block of the text, in order.
  std::vector<pem_block> pem_blocks(std::string_view text);

  // The certificate blocks and the first private key block, the key matching
  // the first certificate; errors in the wording of the key-pair loader.
  outcome<std::shared_ptr<tls_certificate>> load_key_pair(std::string_view cert_pem, std::string_view key_pem);
  // A PEM private key (PKCS #8, SEC 1 or PKCS #1), or the loader's error.
  outcome<pkey_ptr> parse_private_key_pem(std::string_view pem);

  wall_time asn1_time_point(const ASN1_TIME *time);
  std::string der_of(X509 *certificate);
  std::string sha256(std::string_view bytes);

  // IP addresses and DNS names of the subject alternative names.
  std::vector<std::string> certificate_ip_addresses(X509 *certificate);
  std::vector<std::string> certificate_dns_names(X509 *certificate);

  // The host-name check: an IP text against the IP names, else a DNS name.
  error verify_hostname(X509 *leaf, std::string_view host);

}  // namespace quillmere
