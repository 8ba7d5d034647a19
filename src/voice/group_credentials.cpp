#include "voice/group_credentials.h"

#include "foundation/crypto_cert.h"
#include "foundation/crypto_digest.h"
#include "foundation/hex_text.h"

#include <openssl/x509.h>

#include <vector>

namespace sonobus {

  namespace {
    // The streaming client uses the very same texts: changing one moves
    // every host and client into groups of their own.
    constexpr std::string_view base_label = "QLM-SONOBUS-V1:";  // 15 characters
    constexpr std::string_view separator = "|";
    constexpr std::string_view group_label = "group:";  // 6
    constexpr std::string_view password_label = "pass:";  // 5
    constexpr std::string_view group_prefix = "qlm-";  // 4
    constexpr std::size_t group_digest_characters = 12;
  }  // namespace

  std::optional<std::string> certificate_fingerprint(const std::string &pem) {
    const auto certificate = crypto::x509_from_pem(pem);
    if (!certificate) {
      return std::nullopt;
    }
    const int length = ::i2d_X509(certificate.get(), nullptr);
    if (length <= 0) {
      return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char *out = der.data();
    if (::i2d_X509(certificate.get(), &out) != length) {
      return std::nullopt;
    }
    const auto digest = crypto::sha256_digest(std::span<const std::uint8_t> {der.data(), der.size()});
    return util::bytes_to_lower_hex(digest.data(), digest.size());
  }

  std::string hash_label_hex(std::string_view text) {
    const auto digest = crypto::sha256_digest(text);
    return util::bytes_to_lower_hex(digest.data(), digest.size());
  }

  group_credentials derive_group_credentials(const std::string &host_fingerprint, const std::string &client_fingerprint) {
    std::string base {base_label};
    base += host_fingerprint;
    base += separator;
    base += client_fingerprint;
    const auto group_digest = hash_label_hex(std::string {group_label} + base);
    return {std::string {group_prefix} + group_digest.substr(0, group_digest_characters),
            hash_label_hex(std::string {password_label} + base)};
  }

}  // namespace sonobus
