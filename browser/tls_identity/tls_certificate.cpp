/*
 * Turns PEM text into a checked TLS identity and answers questions about its certificates.
 * load_key_pair splits both inputs with pem_blocks, parses the certificates in order, picks the
 * first private key block, and fills in key and validity times only once that key has matched the
 * first certificate. verify_hostname then decides by the subject alternative names, never by the
 * subject's common name. OpenSSL objects sit in owning pointers or are freed by the function that
 * obtained them.
 */
#include "tls_identity/tls_certificate.h"

#include "common/address.h"
#include "common/text.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <ctime>

namespace quillmere {

  namespace {
    struct bio_free {
      void operator()(BIO *bio) const { BIO_free(bio); }
    };

    // PEM bodies are wrapped over several lines, so the line breaks have to go before the text
    // reaches the base64 decoder.
    std::string strip_blanks(std::string_view text) {
      std::string kept;
      for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          kept.push_back(c);
        }
      }
      return kept;
    }

    bool is_private_key_type(std::string_view type) {
      // The 12 is the length of " PRIVATE KEY" with its leading space. "EC PRIVATE KEY" has 14
      // characters and its last 12 match; the bare "PRIVATE KEY" has 11 and needs the equality
      // test.
      return type == "PRIVATE KEY" || (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
    }

    std::string joined_types(const std::vector<std::string> &types) {
      std::string text = "[";
      for (std::size_t i = 0; i < types.size(); ++i) {
        text += (i ? " " : "") + types[i];
      }
      return text + "]";
    }

    // OpenSSL calls this when a key is encrypted. It reports a password of length zero; without a
    // callback, OpenSSL's default would prompt on the terminal and hold up the process.
    int no_password(char *, int, int, void *) {
      return 0;
    }
  }  // namespace

  std::vector<pem_block> pem_blocks(std::string_view text) {
    std::vector<pem_block> blocks;
    constexpr std::string_view begin = "-----BEGIN ";
    std::size_t at = 0;
    while ((at = text.find(begin, at)) != std::string_view::npos) {
      auto type_end = text.find("-----", at + begin.size());
      if (type_end == std::string_view::npos) {
        break;
      }
      auto type = text.substr(at + begin.size(), type_end - at - begin.size());
      auto end_marker = "-----END " + std::string(type) + "-----";
      auto body_start = type_end + 5;
      auto end = text.find(end_marker, body_start);
      // An unclosed block is skipped only as far as the end of its BEGIN line, so a complete block
      // after it is still found.
      if (end == std::string_view::npos) {
        at = body_start;
        continue;
      }
      auto body = text.substr(body_start, end - body_start);
      // Header lines ("Proc-Type: ...") end at the first blank line.
      if (body.find(':') != std::string_view::npos) {
        auto blank = body.find("\n\n");
        body = blank == std::string_view::npos ? std::string_view {} : body.substr(blank + 2);
      }
      auto der = base64_std_decode(strip_blanks(body));
      auto block_end = end + end_marker.size();
      // A body the decoder refuses drops its block without an error; the caller sees only that the
      // block is absent.
      if (der) {
        blocks.push_back({std::string(type), std::string(text.substr(at, block_end - at)) + "\n", std::move(*der)});
      }
      at = block_end;
    }
    return blocks;
  }

  outcome<pkey_ptr> parse_private_key_pem(std::string_view pem) {
    // The BIO reads the caller's memory without copying it, and it needs the explicit length
    // because a string_view need not end in a null byte.
    std::unique_ptr<BIO, bio_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    pkey_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    if (!key) {
      return error("tls: failed to parse private key");
    }
    return key;
  }

  outcome<std::shared_ptr<tls_certificate>> load_key_pair(std::string_view cert_pem, std::string_view key_pem) {
    auto identity = std::make_shared<tls_certificate>();
    std::vector<std::string> skipped;
    for (auto &block : pem_blocks(cert_pem)) {
      if (block.type != "CERTIFICATE") {
        skipped.push_back(block.type);
        continue;
      }
      // d2i_X509 advances the pointer it is given past the parsed bytes, so it works on a local
      // one.
      const auto *bytes = reinterpret_cast<const unsigned char *>(block.der.data());
      x509_ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(block.der.size())));
      // One unparsable certificate fails the whole load rather than leaving a gap in the chain.
      if (!certificate) {
        return error("x509: malformed certificate");
      }
      identity->chain.push_back(std::move(certificate));
      identity->chain_pem += block.text;
    }
    if (identity->chain.empty()) {
      if (skipped.empty()) {
        return error("tls: failed to find any PEM data in certificate input");
      }
      return error("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following types: " +
                   joined_types(skipped));
    }
    skipped.clear();
    std::optional<pem_block> key_block;
    for (auto &block : pem_blocks(key_pem)) {
      if (is_private_key_type(block.type)) {
        // The first private key block wins, and blocks behind it are not looked at. Types passed
        // on the way are kept for the error text.
        key_block = std::move(block);
        break;
      }
      skipped.push_back(block.type);
    }
    if (!key_block) {
      if (skipped.empty()) {
        return error("tls: failed to find any PEM data in key input");
      }
      if (skipped.size() == 1 && skipped.front() == "CERTIFICATE") {
        return error("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return error("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks of the following types: " +
                   joined_types(skipped));
    }
    auto key = parse_private_key_pem(key_block->text);
    if (!key) {
      return key.failure();
    }
    // The key is compared with the first certificate alone, so the leaf must come first in the
    // input: a chain that starts with an intermediate fails here even if the leaf follows.
    if (X509_check_private_key(identity->chain.front().get(), key->get()) != 1) {
      return error("tls: private key does not match public key");
    }
    identity->key = std::move(*key);
    identity->key_pem = key_block->text;
    identity->not_before = asn1_time_point(X509_get0_notBefore(identity->leaf()));
    identity->not_after = asn1_time_point(X509_get0_notAfter(identity->leaf()));
    return identity;
  }

  wall_time asn1_time_point(const ASN1_TIME *time) {
    std::tm parts {};
    // OpenSSL takes a null ASN1_TIME to mean the current time, so null is caught first. A missing
    // or unreadable time gives a default-constructed wall_time.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) {
      return wall_time {};
    }
    // The parsed fields are in UTC; mktime would shift them by the local time zone.
    return wall_clock::from_time_t(timegm(&parts));
  }

  std::string der_of(X509 *certificate) {
    // The first call has no buffer and only measures. The second writes and moves its pointer to
    // the end, hence the separate variable.
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0) {
      return {};
    }
    std::string der(static_cast<std::size_t>(length), '\0');
    auto *at = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(certificate, &at);
    return der;
  }

  std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    // The result is the 32 raw digest bytes, not hex text.
    return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
  }

  namespace {
    template <class Visit>
    void each_alt_name(X509 *certificate, Visit visit) {
      // This is a decoded copy, freed below, so a visitor must copy what it wants to keep. An
      // absent or undecodable extension means no visits.
      auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
      if (!names) {
        return;
      }
      for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        visit(sk_GENERAL_NAME_value(names, i));
      }
      GENERAL_NAMES_free(names);
    }
  }  // namespace

  std::vector<std::string> certificate_ip_addresses(X509 *certificate) {
    std::vector<std::string> addresses;
    each_alt_name(certificate, [&](GENERAL_NAME *name) {
      if (name->type != GEN_IPADD) {
        return;
      }
      const auto *data = ASN1_STRING_get0_data(name->d.iPAddress);
      // The name holds raw address bytes, 4 for IPv4 and 16 for IPv6; an entry of another length
      // is left out.
      auto length = ASN1_STRING_length(name->d.iPAddress);
      char buffer[INET6_ADDRSTRLEN] = {};
      std::string text;
      if ((length == 4 && inet_ntop(AF_INET, data, buffer, sizeof(buffer))) || (length == 16 && inet_ntop(AF_INET6, data, buffer, sizeof(buffer)))) {
        text = buffer;
      }
      if (!text.empty()) {
        addresses.push_back(text);
      }
    });
    return addresses;
  }

  std::vector<std::string> certificate_dns_names(X509 *certificate) {
    std::vector<std::string> names;
    each_alt_name(certificate, [&](GENERAL_NAME *name) {
      if (name->type == GEN_DNS) {
        const auto *data = ASN1_STRING_get0_data(name->d.dNSName);
        names.emplace_back(reinterpret_cast<const char *>(data), static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
      }
    });
    return names;
  }

  error verify_hostname(X509 *leaf, std::string_view host) {
    std::string candidate(host);
    // An IPv6 host may arrive in its URL form: "[::1]" is checked as "::1".
    if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']') {
      candidate = candidate.substr(1, candidate.size() - 2);
    }
    // A host that parses as an IP address is settled in this branch and never falls through to the
    // DNS names.
    if (auto ip = ip_address::parse(candidate)) {
      auto addresses = certificate_ip_addresses(leaf);
      if (addresses.empty()) {
        return error("x509: cannot validate certificate for " + candidate + " because it doesn't contain any IP SANs");
      }
      auto wanted = ip->unmapped();
      std::string listed;
      for (const auto &address : addresses) {
        auto parsed = ip_address::parse(address);
        if (parsed && parsed->unmapped() == wanted) {
          return {};
        }
        listed += (listed.empty() ? "" : ", ") + address;
      }
      return error("x509: certificate is valid for " + listed + ", not " + candidate);
    }
    // The flag stops OpenSSL from falling back to the common name when there are no DNS names.
    // Only 1 is a match; 0 and the negative error results are both refused.
    if (X509_check_host(leaf, candidate.data(), candidate.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1) {
      return {};
    }
    auto names = certificate_dns_names(leaf);
    if (names.empty()) {
      return error("x509: certificate is not valid for any names, but wanted to match " + candidate);
    }
    std::string listed;
    for (const auto &name : names) {
      listed += (listed.empty() ? "" : ", ") + name;
    }
    return error("x509: certificate is valid for " + listed + ", not " + candidate);
  }

}  // namespace quillmere
