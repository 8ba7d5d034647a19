#pragma once
// What the pairing HTTPS handshake found out about a client certificate, kept
// where the pairing protocol's request handling can read it: in a slot of the
// connection's TLS session, and in a process-wide map by peer address.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include <openssl/ssl.h>

namespace pairhttp {

  struct verified_peer_map {
    std::mutex mutex;
    std::unordered_map<std::string, bool> entries;  // peer key -> certificate verified
  };

  // One entry per open pairing HTTPS connection whose handshake ran the verify
  // hook; a later handshake from the same address and port overwrites it, and
  // the entry goes when its connection is destroyed.
  extern verified_peer_map verified_peers;

  // The address as the networking library writes it, ":", the port in decimal.
  std::string peer_key(const boost::asio::ip::tcp::endpoint &peer);

  void record_verified_peer(const std::string &key, bool verified);
  void forget_verified_peer(const std::string &key) noexcept;

  // Index of the TLS session data slot that holds 1 when the client
  // certificate verified and null when it did not; -1 until first needed.
  extern std::atomic<int> verified_flag_slot;
  int obtain_verified_flag_slot();

  // True when the slot exists and this session's slot is set.
  bool session_verified(SSL *session);

}  // namespace pairhttp
