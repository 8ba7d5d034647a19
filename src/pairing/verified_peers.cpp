#include "pairing/verified_peers.h"

namespace pairhttp {

  verified_peer_map verified_peers;
  std::atomic<int> verified_flag_slot {-1};

  std::string peer_key(const boost::asio::ip::tcp::endpoint &peer) {
    return peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void record_verified_peer(const std::string &key, bool verified) {
    std::lock_guard lock(verified_peers.mutex);
    verified_peers.entries[key] = verified;
  }

  void forget_verified_peer(const std::string &key) noexcept {
    try {
      std::lock_guard lock(verified_peers.mutex);
      verified_peers.entries.erase(key);
    }
    catch (...) {
    }
  }

  int obtain_verified_flag_slot() {
    static std::once_flag once;
    std::call_once(once, [] {
      verified_flag_slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    return verified_flag_slot;
  }

  bool session_verified(SSL *session) {
    auto slot = verified_flag_slot.load();
    return slot >= 0 && session && SSL_get_ex_data(session, slot) != nullptr;
  }

}  // namespace pairhttp
