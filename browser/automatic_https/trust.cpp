// Whether a certificate is publicly trusted for an IP address, and the
// checks automatic HTTPS puts on every identity it serves.
#include "automatic_https/automatic_https.h"

#include "common/http_client.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace quillmere {

  namespace {
    // Seven days in seconds. The comparison below is strict, so a lifetime of exactly 604800
    // seconds passes and 604801 does not.
    constexpr auto longest_lifetime = std::chrono::seconds(604800);

    std::string certificate_pem(X509 *certificate) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      PEM_write_bio_X509(bio.get(), certificate);
      char *data = nullptr;
      // The pointer leads into the BIO's own buffer, so the text is copied into a string before
      // the BIO is freed on return.
      auto length = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(length));
    }

    // Folds several OpenSSL codes into two fixed sentences, one for a chain that ends at no known
    // root and one for a wrong time; other codes keep OpenSSL's wording.
    std::string verification_text(int code) {
      switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          return "x509: certificate signed by unknown authority";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          return "x509: certificate has expired or is not yet valid";
        default:
          return std::string("x509: ") + X509_verify_cert_error_string(code);
      }
    }
  }  // namespace

  std::string roots_pem(const trust_roots &roots) {
    if (!roots) {
      return {};
    }
    std::string text;
    for (const auto &root : *roots) {
      text += certificate_pem(root.get());
    }
    return text;
  }

  // Anchors come from one source only: the given roots, else the PEM text of system_roots_pem,
  // else OpenSSL's default paths. An empty error means the chain, the purpose, the dates and the
  // address all passed.
  error verify_server_chain(X509 *leaf, const std::vector<X509 *> &intermediates, const std::string &ip, const trust_roots &roots) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (roots) {
      for (const auto &root : *roots) {
        // The store takes its own reference, so the shared root list keeps its certificates when
        // the store is freed.
        X509_STORE_add_cert(store.get(), root.get());
      }
    }
    else if (auto system = system_roots_pem(); !system.empty()) {
      for (const auto &block : pem_blocks(system)) {
        if (block.type != "CERTIFICATE") {
          continue;
        }
        const auto *at = reinterpret_cast<const unsigned char *>(block.der.data());
        // d2i_X509 moves the pointer it is given, hence the separate variable. A block that does
        // not parse yields null and is skipped, leaving the other roots usable.
        x509_ptr root(d2i_X509(nullptr, &at, static_cast<long>(block.der.size())));
        if (root) {
          X509_STORE_add_cert(store.get(), root.get());
        }
      }
    }
    else {
      X509_STORE_set_default_paths(store.get());
    }
    // The deleter frees the list but not its certificates, which belong to the caller;
    // sk_X509_pop_free would release them twice.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> chain(sk_X509_new_null(), [](STACK_OF(X509) *list) { sk_X509_free(list); });
    for (auto *intermediate : intermediates) {
      // Intermediates only help to build a path. They go in the untrusted list, not the store, so
      // a chain cannot bring its own anchor.
      sk_X509_push(chain.get(), intermediate);
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (X509_STORE_CTX_init(check.get(), store.get(), leaf, chain.get()) != 1) {
      return error("x509: verification unavailable");
    }
    auto *parameters = X509_STORE_CTX_get0_param(check.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    // Fails when the text is not an IP address. Without this parameter the verification would
    // accept a good chain issued for some other address.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, ip.c_str()) != 1) {
      return error("x509: cannot validate certificate for " + ip);
    }
    if (X509_verify_cert(check.get()) != 1) {
      auto code = X509_STORE_CTX_get_error(check.get());
      if (code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return verify_hostname(leaf, ip);
      }
      return error(verification_text(code));
    }
    return {};
  }

  error verifyAutomaticIdentity(const tls_certificate &certificate, const std::string &ip, const trust_roots &roots) {
    auto *leaf = certificate.leaf();
    // This only counts the names. That the one address equals ip is settled by verify_server_chain
    // further down.
    if (certificate_ip_addresses(leaf).size() != 1 || !certificate_dns_names(leaf).empty()) {
      return error("automatic HTTPS requires a single-IP certificate");
    }
    if (certificate.not_after - certificate.not_before > longest_lifetime) {
      return error("automatic HTTPS requires a short-lived IP certificate");
    }
    std::vector<X509 *> intermediates;
    // Element 0 is the leaf, so the intermediates start at 1.
    for (std::size_t i = 1; i < certificate.chain.size(); ++i) {
      intermediates.push_back(certificate.chain[i].get());
    }
    if (auto refused = verify_server_chain(leaf, intermediates, ip, roots)) {
      return error::wrap("automatic HTTPS certificate is not publicly trusted", refused);
    }
    return {};
  }

  // The result points into the certificate that holder keeps, so it is valid only as long as
  // holder is. On failure holder is left as it was.
  outcome<X509 *> trustedAutomaticIdentity(const std::string &path, const std::string &ip, const trust_roots &roots, certificate_ptr &holder) {
    auto bytes = readBounded(path);
    if (!bytes) {
      return bytes.failure();
    }
    auto parsed = parseIdentity(*bytes, *bytes, ip, wall_clock::now(), false);
    if (!parsed) {
      return parsed.failure();
    }
    if (auto refused = verifyAutomaticIdentity(**parsed, ip, roots)) {
      return refused;
    }
    holder = *parsed;
    return holder->leaf();
  }

}  // namespace quillmere
