#pragma once
// The VM manager's side of the guest agents' registration: trust tokens,
// the checks before a registration or heartbeat is believed, and starting
// the guest's stream proxy.

#include <chrono>
#include <cstdint>
#include <string>

namespace vm {

  class VmManager;

  // 32 random bytes as 64 lowercase hexadecimal characters; throws when the
  // random source fails.
  std::string make_trust_token();

  // The VM's proxy session for its live registration, started when needed;
  // -1 without one. Caller holds both manager mutexes.
  std::int32_t ensure_guest_proxy_session(std::int32_t id);

  // Whether the guest registry holds a registration of the VM (reachable or
  // not): a guest agent registered from inside it since the host started.
  bool guest_registration_known(std::int32_t id, std::chrono::steady_clock::time_point now);

  // The address a guest may register: dotted IPv4 and a unicast address
  // that is neither loopback nor unspecified nor broadcast.
  bool acceptable_guest_address(const std::string &address);

}  // namespace vm
