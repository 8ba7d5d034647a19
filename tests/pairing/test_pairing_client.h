#pragma once
// The client's side of the four-phase PIN handshake, written from the host's
// rules, so tests can pair for real and tamper with single steps.

#include "foundation/crypto_cert.h"
#include "foundation/crypto_cipher.h"
#include "foundation/crypto_digest.h"
#include "foundation/crypto_identity.h"
#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"

#include <span>
#include <string>

namespace pairing_test {

  class test_pairing_client {
  public:
    explicit test_pairing_client(const crypto::self_signed_identity &identity): identity_(identity) {}

    std::string salt_hex = util::bytes_to_upper_hex(crypto::random_bytes(16));

    std::string certificate_hex() const { return util::bytes_to_upper_hex(identity_.certificate_pem); }

    // Phase 2 request: a random challenge encrypted under the PIN key.
    std::string client_challenge(const std::string &pin) {
      auto salt = util::hex_to_bytes(salt_hex);
      std::array<std::uint8_t, 16> salt_bytes {};
      std::copy(salt.begin(), salt.end(), salt_bytes.begin());
      auto key = crypto::pairing_key_from_pin(salt_bytes, pin);
      key_.assign(reinterpret_cast<const char *>(key.data()), key.size());
      challenge_ = crypto::random_bytes(16);
      return util::bytes_to_upper_hex(ecb(challenge_, true));
    }

    // Phase 3 request, from the host's "challengeresponse".
    std::string server_challenge_response(const std::string &challenge_response_hex, const std::string &host_certificate_pem) {
      auto plain = ecb(util::hex_to_bytes(challenge_response_hex), false);
      host_hash_ = plain.substr(0, 32);
      auto server_challenge = plain.substr(32, 16);
      client_secret_ = crypto::random_bytes(16);
      auto mine = crypto::x509_from_pem(identity_.certificate_pem);
      host_certificate_ = host_certificate_pem;
      return util::bytes_to_upper_hex(ecb(sha256(server_challenge + std::string(crypto::certificate_signature(mine.get())) +
                                                 client_secret_),
                                          true));
    }

    // What a client checks of "pairingsecret": the host signed its secret and
    // knew the PIN (its hash covers our challenge).
    bool host_is_genuine(const std::string &pairing_secret_hex) const {
      auto bytes = util::hex_to_bytes(pairing_secret_hex);
      auto server_secret = bytes.substr(0, 16);
      auto signature = bytes.substr(16);
      auto host = crypto::x509_from_pem(host_certificate_);
      return crypto::verify_sha256(host.get(), server_secret, signature) &&
             host_hash_ == sha256(challenge_ + std::string(crypto::certificate_signature(host.get())) + server_secret);
    }

    // Phase 4 request: our secret followed by its signature.
    std::string client_pairing_secret() const {
      auto key = crypto::private_key_from_pem(identity_.private_key_pem);
      auto signature = crypto::sign_sha256(key.get(), client_secret_);
      return util::bytes_to_upper_hex(client_secret_ + std::string(signature.begin(), signature.end()));
    }

  private:
    std::string ecb(const std::string &input, bool encrypting) const {
      crypto::aes_ecb_context cipher(std::span(reinterpret_cast<const std::uint8_t *>(key_.data()), key_.size()), false);
      std::vector<std::uint8_t> output;
      encrypting ? cipher.encrypt(input, output) : cipher.decrypt(input, output);
      return {output.begin(), output.end()};
    }

    static std::string sha256(const std::string &data) {
      auto digest = crypto::sha256_digest(data);
      return {digest.begin(), digest.end()};
    }

    const crypto::self_signed_identity &identity_;
    std::string key_;
    std::string challenge_;
    std::string host_hash_;
    std::string client_secret_;
    std::string host_certificate_;
  };

}  // namespace pairing_test
