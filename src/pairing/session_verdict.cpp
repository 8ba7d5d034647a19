#include "pairing/session_verdict.h"

#include <mutex>

namespace pairhttp {

  std::atomic<int> verified_flag_slot {-1};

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
