#include "pairing/pairing_session.h"
#include "pairing/bearer_tokens.h"
#include "pairing/host_identity.h"
#include "pairing/paired_devices.h"

#include "foundation/config.h"
#include "foundation/crypto_cert.h"
#include "foundation/crypto_cipher.h"
#include "foundation/crypto_digest.h"
#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <span>

namespace pairhttp {

  namespace {

    constexpr std::size_t salt_digits = 32;
    constexpr std::size_t secret_size = 16;

    std::span<const std::uint8_t> as_bytes(std::string_view text) {
      return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
    }

    std::string_view as_text(const std::vector<std::uint8_t> &bytes) {
      return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    }

    std::string sha256_of(std::string_view data) {
      auto digest = crypto::sha256_digest(data);
      return {reinterpret_cast<const char *>(digest.data()), digest.size()};
    }

    // A failed decryption is not reported: the handshake goes on with what
    // came out, and a wrong PIN shows only in the last phase.
    std::string ecb(const std::string &key, std::string_view input, bool encrypting) {
      crypto::aes_ecb_context cipher(as_bytes(key), false);
      std::vector<std::uint8_t> output;
      if (encrypting) {
        cipher.encrypt(input, output);
      }
      else {
        cipher.decrypt(input, output);
      }
      return std::string(as_text(output));
    }

    std::string signature_of(std::string_view certificate_pem) {
      auto certificate = crypto::x509_from_pem(certificate_pem);
      return certificate ? std::string(crypto::certificate_signature(certificate.get())) : std::string {};
    }

    // The first 32 digits; fewer bytes than 16 sit at the end, after zeros.
    crypto::pairing_key_t key_from_salt(const std::string &salt, const std::string &pin) {
      auto decoded = util::hex_to_bytes(std::string_view(salt).substr(0, salt_digits), true);
      std::array<std::uint8_t, 16> salt_bytes {};
      std::copy(decoded.begin(), decoded.end(), salt_bytes.end() - static_cast<std::ptrdiff_t>(decoded.size()));
      return crypto::pairing_key_from_pin(salt_bytes, pin);
    }

    // The account's token first, then the device, both saved before the
    // client is told: a client must never be told it paired when a restart
    // would forget it, and no device of a deleted account may stay paired.
    // False when the session failed (it has left the table).
    bool complete_pairing(pairing_session &session, certificate_queue &certificates, reply_tree &tree, X509 *certificate) {
      const auto uuid = new_device_uuid();
      std::optional<std::string> token;
      if (session.account_user_id) {
        auto issued = issue_bearer_token(session.uniqueid, *session.account_user_id, uuid);
        if (issued.result == issued_token::outcome::account_gone) {
          fail_pairing(session, tree, "Invalid credentials");
          set_status(tree, 401, "Invalid credentials");
          return false;
        }
        if (issued.result == issued_token::outcome::not_stored) {
          fail_pairing(session, tree, "Failed to save the pairing: the bearer token could not be stored in " +
                                        config::auth.auth_db_path);
          return false;
        }
        token = std::move(issued.token);
      }
      std::string not_saved;
      if (!add_paired_device(session.device_name, session.uniqueid, session.client_cert, uuid, &not_saved)) {
        BOOST_LOG(error_log) << "Pairing failed: the paired device could not be saved";
        if (token) {
          withdraw_bearer_token(uuid);
        }
        fail_pairing(session, tree, "Failed to save the pairing: " + not_saved);
        return false;
      }
      tree.put("root.paired", 1);
      certificates.push(crypto::x509_t(X509_dup(certificate)));
      if (token) {
        tree.put("root.pairingtoken", *token);
      }
      return true;
    }

  }  // namespace

  void fail_pairing(pairing_session &session, reply_tree &tree, const std::string &message) {
    tree.put("root.paired", 0);
    set_status(tree, 400, message);
    // Copied first: erasing destroys the session the reference names.
    auto uniqueid = session.uniqueid;
    pairing_sessions().erase(uniqueid);
  }

  void pair_get_server_cert(pairing_session &session, reply_tree &tree, const std::string &pin) {
    if (session.phase != 0) {
      fail_pairing(session, tree, "Out of order call to getservercert");
      return;
    }
    session.phase = 1;
    if (session.salt.size() < salt_digits) {
      fail_pairing(session, tree, "Salt too short");
      return;
    }
    auto key = key_from_salt(session.salt, pin);
    session.cipher_key = std::string(reinterpret_cast<const char *>(key.data()), key.size());

    tree.put("root.paired", 1);
    tree.put("root.plaincert", util::bytes_to_upper_hex(server_certificate_pem));
    set_status(tree, 200);
  }

  void pair_client_challenge(pairing_session &session, reply_tree &tree, const std::string &challenge) {
    if (session.phase != 1) {
      fail_pairing(session, tree, "Out of order call to clientchallenge");
      return;
    }
    session.phase = 2;
    if (!session.cipher_key) {
      fail_pairing(session, tree, "Cipher key not set");
      return;
    }
    auto decrypted = ecb(*session.cipher_key, challenge, false);
    auto server_secret = crypto::random_bytes(secret_size);
    auto hash = sha256_of(decrypted + signature_of(server_certificate_pem) + server_secret);
    auto server_challenge = crypto::random_bytes(secret_size);
    auto response = ecb(*session.cipher_key, hash + server_challenge, true);

    session.server_secret = std::move(server_secret);
    session.server_challenge = std::move(server_challenge);
    tree.put("root.paired", 1);
    tree.put("root.challengeresponse", util::bytes_to_upper_hex(response));
    set_status(tree, 200);
  }

  void pair_server_challenge_response(pairing_session &session, reply_tree &tree, const std::string &encrypted_hash) {
    if (session.phase != 2) {
      fail_pairing(session, tree, "Out of order call to serverchallengeresp");
      return;
    }
    session.phase = 3;
    if (!session.cipher_key || session.server_secret.empty()) {
      fail_pairing(session, tree, "Cipher key or serversecret not set");
      return;
    }
    session.client_hash = ecb(*session.cipher_key, encrypted_hash, false);
    auto key = crypto::private_key_from_pem(server_private_key_pem);
    auto signature = key ? crypto::sign_sha256(key.get(), session.server_secret) : std::vector<std::uint8_t> {};

    tree.put("root.pairingsecret", util::bytes_to_upper_hex(session.server_secret + std::string(as_text(signature))));
    tree.put("root.paired", 1);
    set_status(tree, 200);
  }

  void pair_client_pairing_secret(pairing_session &session, certificate_queue &certificates, reply_tree &tree,
                                  const std::string &secret_and_signature) {
    if (session.phase != 3) {
      fail_pairing(session, tree, "Out of order call to clientpairingsecret");
      return;
    }
    session.phase = 4;
    if (secret_and_signature.size() <= secret_size) {
      fail_pairing(session, tree, "Client pairing secret too short");
      return;
    }
    auto client_secret = secret_and_signature.substr(0, secret_size);
    auto client_signature = secret_and_signature.substr(secret_size);
    auto certificate = crypto::x509_from_pem(session.client_cert);
    if (!certificate) {
      fail_pairing(session, tree, "Invalid client certificate");
      return;
    }
    auto expected = sha256_of(session.server_challenge + std::string(crypto::certificate_signature(certificate.get())) +
                              client_secret);
    const bool hash_matches = session.client_hash.size() == expected.size() &&
                              CRYPTO_memcmp(session.client_hash.data(), expected.data(), expected.size()) == 0;
    const bool paired = hash_matches && crypto::verify_sha256(certificate.get(), client_secret, client_signature);

    if (!paired) {
      tree.put("root.paired", 0);
    }
    else if (!complete_pairing(session, certificates, tree, certificate.get())) {
      return;
    }
    auto uniqueid = session.uniqueid;
    pairing_sessions().erase(uniqueid);
    set_status(tree, 200);
  }

}  // namespace pairhttp
