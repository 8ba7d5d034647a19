#pragma once
// The handshake's state between requests, and its four phases. Everything
// here runs under the session-table mutex.

#include "pairing/pairing_handshake.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace pairhttp {

  struct pairing_session {
    std::string uniqueid;
    std::string client_cert;  // PEM
    std::string device_name;
    std::optional<std::int64_t> account_user_id;  // set by account pairing
    std::optional<std::string> cipher_key;  // 16 bytes
    std::string client_hash;
    std::string server_secret;  // 16 bytes
    std::string server_challenge;  // 16 bytes
    std::shared_ptr<parked_reply> parked;
    std::string salt;  // hexadecimal text as received
    int phase = 0;  // 0 created, then 1..4 after each phase
    std::string client_address;  // of the request that started it
    std::chrono::steady_clock::time_point started {};
  };

  // Keyed by the exact unique id.
  using pairing_session_table = std::unordered_map<std::string, pairing_session>;

  std::mutex &pairing_sessions_mutex();
  pairing_session_table &pairing_sessions();

  // paired 0, status 400 with the message; the session leaves the table.
  void fail_pairing(pairing_session &session, reply_tree &tree, const std::string &message);

  void pair_get_server_cert(pairing_session &session, reply_tree &tree, const std::string &pin);
  void pair_client_challenge(pairing_session &session, reply_tree &tree, const std::string &challenge);
  void pair_server_challenge_response(pairing_session &session, reply_tree &tree, const std::string &encrypted_hash);
  void pair_client_pairing_secret(pairing_session &session, certificate_queue &certificates, reply_tree &tree,
                                  const std::string &secret_and_signature);

}  // namespace pairhttp
