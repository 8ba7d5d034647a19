/*
 * Builds X.509 certificates with fresh P-256 keys through OpenSSL and returns both as PEM text.
 * make_certificate() fills in the fields, adds the extensions that the request asks for, and signs
 * last, with the issuer's key or with its own. make_authority() is the same path with CA settings,
 * and its result can serve as the issuer of later requests.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace gateway_test {

  namespace {
    using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

    std::string pem_of_key(EVP_PKEY *key) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
      char *data = nullptr;
      // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
      // freed. The null cipher above leaves the key unencrypted.
      auto length = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(length));
    }

    std::string pem_of_certificate(X509 *certificate) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      PEM_write_bio_X509(bio.get(), certificate);
      char *data = nullptr;
      auto length = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(length));
    }

    // The value is in OpenSSL's configuration syntax, where a leading "critical," marks the
    // extension critical. The context supplies the certificates that values like "hash" and
    // "keyid" are computed from, so the subject's public key must already be set.
    void add_extension(X509 *certificate, X509 *issuer, int nid, const std::string &value) {
      X509V3_CTX context;
      X509V3_set_ctx_nodb(&context);
      X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
      auto *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      if (!extension) {
        throw std::runtime_error("extension " + value);
      }
      // X509_add_ext stores a copy, so ours is still to be freed; -1 appends it at the end.
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
  }  // namespace

  issued_pair make_certificate(const certificate_request &request) {
    key_ptr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    cert_ptr certificate(X509_new(), X509_free);
    // Versions count from zero, so 2 means X.509 v3, the first with extensions.
    X509_set_version(certificate.get(), 2);
    unsigned char serial_bytes[8];
    RAND_bytes(serial_bytes, sizeof(serial_bytes));
    // The bytes are read big-endian, so this clears the serial's top bit and its DER form needs no
    // extra leading zero byte.
    serial_bytes[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr), BN_free);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()));
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(request.not_before_offset.count()));
    // The lifetime counts from the start, not from now: the defaults, -3600 s and 6 days (518400
    // s), end 514800 s from now.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>((request.not_before_offset + request.lifetime).count()));
    X509_set_pubkey(certificate.get(), key.get());
    auto *name = X509_get_subject_name(certificate.get());
    std::string common = !request.dns.empty() ? request.dns.front() : (!request.ips.empty() ? request.ips.front() : "gateway test");
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common.c_str()), -1, -1, 0);

    key_ptr issuer_key(nullptr, EVP_PKEY_free);
    cert_ptr issuer_certificate(nullptr, X509_free);
    if (request.issuer) {
      // A length of -1 reads up to the terminating zero. The BIO only borrows the string, so the
      // issuer must live through this call.
      std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(request.issuer->certificate_pem.data(), -1), BIO_free);
      issuer_certificate.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
      std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(request.issuer->key_pem.data(), -1), BIO_free);
      issuer_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
      // A verifier links the chain by name, so this must equal the issuer's subject.
      X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer_certificate.get()));
    }
    else {
      X509_set_issuer_name(certificate.get(), name);
    }
    // A self-signed certificate acts as its own issuer in the extension context.
    auto *signer = request.issuer ? issuer_certificate.get() : certificate.get();
    add_extension(certificate.get(), signer, NID_basic_constraints, request.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    if (request.issuer) {
      add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Addresses a and b with the name c give "IP:a,IP:b,DNS:c".
    std::string names;
    for (const auto &ip : request.ips) {
      names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    for (const auto &dns : request.dns) {
      names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    }
    if (!names.empty()) {
      add_extension(certificate.get(), signer, NID_subject_alt_name, names);
    }
    if (!request.extended_usages.empty()) {
      std::string usages;
      for (const auto &usage : request.extended_usages) {
        usages += (usages.empty() ? "" : ",") + usage;
      }
      add_extension(certificate.get(), signer, NID_ext_key_usage, usages);
    }
    if (request.is_ca) {
      add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    }
    // The signature covers everything set above, so a later change to the certificate would
    // invalidate it.
    X509_sign(certificate.get(), request.issuer ? issuer_key.get() : key.get(), EVP_sha256());
    return {pem_of_certificate(certificate.get()), pem_of_key(key.get())};
  }

  issued_pair make_authority(const std::string &name) {
    certificate_request request;
    request.dns = {};
    request.is_ca = true;
    request.extended_usages = {};
    // Outlasts the 6 days a leaf gets by default, so leaves issued early on expire before their
    // authority.
    request.lifetime = std::chrono::hours(24 * 30);
    auto pair = make_certificate(request);
    (void) name;
    return pair;
  }

}  // namespace gateway_test
