// Registration, heartbeat and deregistration of guest agents. A guest's
// word is taken only when the VM is still known under the same domain name,
// virsh found it running, the registry's generation did not move during the
// probe, the token checks out and the sender is the VM itself: a registration
// from one of the VM's own addresses on its network, a heartbeat or
// deregistration from the registered address. The probe runs with no lock held.

#include "vm/guest_registration.h"

#include "foundation/config.h"
#include "foundation/crypto_random.h"
#include "foundation/hex_text.h"
#include "foundation/logging.h"
#include "vm/guest_proxy.h"
#include "vm/guest_registry.h"
#include "vm/virsh_probe.h"
#include "vm/vm_manager.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vm {

  namespace {

    using clock = std::chrono::steady_clock;

    constexpr std::int64_t virsh_timeout_ms = 2000;

    bool valid_port(std::int32_t port) {
      return port >= 1 && port <= 65535;
    }

    std::optional<std::uint32_t> ipv4_value(const std::string &text) {
      in_addr address {};
      if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
      }
      return ntohl(address.s_addr);
    }

    // A peer address as the web server reports it; an IPv4-mapped IPv6
    // address names the same IPv4 sender.
    std::string ipv4_of_peer(const std::string &peer) {
      constexpr std::string_view mapped = "::ffff:";
      if (peer.size() > mapped.size() && std::string_view {peer}.substr(0, mapped.size()) == mapped) {
        return peer.substr(mapped.size());
      }
      return peer;
    }

    // A token is no proof on its own: it may have been seen on the way.
    bool from_registered_address(const std::optional<GuestRegistration> &entry, const std::string &sender,
                                 std::int32_t id, const char *what) {
      if (entry && entry->internal_ip == sender) {
        return true;
      }
      BOOST_LOG(warning_log) << "Guest " << what << " refused for VM " << id << ": sender [" << sender
                             << "] is not its registered address";
      return false;
    }

    // The VM's own addresses on its network: those of its DHCP leases, and
    // the one its registration holds for the same domain.
    bool is_vm_address(const std::string &sender, const VirshDomainProbe &probe,
                       const std::optional<GuestRegistration> &entry) {
      if (entry && entry->domain_uuid == probe.uuid && entry->internal_ip == sender) {
        return true;
      }
      return std::find(probe.addresses.begin(), probe.addresses.end(), sender) != probe.addresses.end();
    }

  }  // namespace

  std::string make_trust_token() {
    return util::bytes_to_lower_hex(crypto::random_bytes(32));
  }

  bool acceptable_guest_address(const std::string &address) {
    auto value = ipv4_value(address);
    if (!value) {
      return false;
    }
    bool loopback = (*value >> 24) == 127;
    bool unspecified = *value == 0;
    bool multicast = (*value >> 28) == 0xe;
    bool broadcast = *value == 0xffffffffu;
    return !loopback && !unspecified && !multicast && !broadcast;
  }

  bool guest_registration_known(std::int32_t id, clock::time_point now) {
    return GuestRegistry::instance().find(id, now).has_value();
  }

  std::int32_t ensure_guest_proxy_session(std::int32_t id) {
    auto &registry = GuestRegistry::instance();
    auto now = clock::now();
    auto entry = registry.find(id, now);
    if (!entry || !lease_alive(*entry, now, registry.max_missed_heartbeats())) {
      return -1;
    }
    auto &proxy = GuestProxyRegistry::instance();
    auto before = proxy.running_session_for_vm(id);
    GuestProxyTarget target {entry->internal_ip,   entry->https_port,     entry->http_port,      entry->rtsp_port,
                             entry->video_udp_port, entry->audio_udp_port, entry->control_udp_port, entry->token,
                             entry->domain_uuid};
    auto session = proxy.ensure_running_session(id, target);
    if (session >= 0 && session != before) {
      BOOST_LOG(info_log) << "Guest proxy ready: VM " << id << " session " << session << " -> " << entry->internal_ip << ":"
                          << entry->https_port;
    }
    return session;
  }

  // The probe-checked prelude of register, heartbeat and launch preparation.
  // On success both mutexes stay held in `state` and `guest` until the
  // operation ends.
  struct VmManager::GuestCheck {
    bool passed = false;
    std::string domain_name;
    std::uint64_t generation = 0;
    VirshDomainProbe probe;
    std::unique_lock<std::mutex> state;
    std::unique_lock<std::mutex> guest;
  };

  VmManager::GuestCheck VmManager::check_guest_vm(std::int32_t id, const std::string *token, const std::string *sender,
                                                  bool with_addresses) {
    GuestCheck check;
    auto &registry = GuestRegistry::instance();
    {
      std::unique_lock state {mutex};
      auto entry = domains.find(id);
      if (!config::vm.vm_enabled || !initialized || entry == domains.end()) {
        return check;
      }
      check.domain_name = entry->second;
      std::lock_guard guest {guest_mutex};
      check.generation = registry.generation(id);
      // Anyone may call the guest routes: a wrong token or sender costs no virsh run.
      if (token && !registry.validate_token(id, *token)) {
        return check;
      }
      if (sender && !from_registered_address(registry.find(id, clock::now()), *sender, id, "heartbeat")) {
        return check;
      }
    }
    check.probe = probe_domain(check.domain_name, with_addresses, {}, virsh_timeout_ms, config::vm.vm_virsh_path);
    if (check.probe.run_state != VirshRunState::running) {
      return check;
    }
    check.state = std::unique_lock {mutex};
    auto entry = domains.find(id);
    if (entry == domains.end() || entry->second != check.domain_name) {
      return check;
    }
    check.guest = std::unique_lock {guest_mutex};
    check.passed = true;
    return check;
  }

  bool VmManager::register_guest(const GuestRegistration &registration, const std::string &peer_address,
                                 std::int32_t &session) {
    session = -1;
    const auto &r = registration;
    if (r.vm_id < 0 || !ipv4_value(r.internal_ip) ||
        !(valid_port(r.http_port) && valid_port(r.https_port) && valid_port(r.rtsp_port) && valid_port(r.video_udp_port) &&
          valid_port(r.audio_udp_port) && valid_port(r.control_udp_port))) {
      return false;
    }
    // The proxy listens on every interface and relays to this address: it
    // must be the guest's own, never a host-local or broadcast one.
    const auto sender = ipv4_of_peer(peer_address);
    if (!acceptable_guest_address(r.internal_ip) || sender != r.internal_ip) {
      BOOST_LOG(warning_log) << "Guest registration refused for VM " << r.vm_id << ": address [" << logging::clip_peer_text(r.internal_ip)
                             << "] is not the sender's [" << peer_address << "]";
      return false;
    }
    auto check = check_guest_vm(r.vm_id, &r.token, nullptr, true);
    if (!check.passed) {
      return false;
    }
    auto &registry = GuestRegistry::instance();
    if (registry.generation(r.vm_id) != check.generation || !registry.validate_token(r.vm_id, r.token)) {
      return false;
    }
    // A guest whose lease virsh does not show yet registers once it does;
    // discovery, too, finds guests only by their leases.
    if (!is_vm_address(sender, check.probe, registry.find(r.vm_id, clock::now()))) {
      BOOST_LOG(warning_log) << "Guest registration refused for VM " << r.vm_id << ": sender [" << sender
                             << "] is not the VM's address on its network";
      return false;
    }
    auto entry = r;
    entry.vm_name = check.domain_name;
    entry.domain_uuid = check.probe.uuid;
    registry.register_guest(entry, clock::now());
    guest_statuses[r.vm_id] = GuestStatus::responding;
    session = ensure_guest_proxy_session(r.vm_id);
    if (session < 0) {
      BOOST_LOG(warning_log) << "Guest registered but proxy startup needs retry for VM " << r.vm_id;
    }
    return true;
  }

  bool VmManager::guest_heartbeat(std::int32_t id, const std::string &token, const std::string &peer_address) {
    const auto sender = ipv4_of_peer(peer_address);
    auto check = check_guest_vm(id, &token, &sender, false);
    if (!check.passed) {
      return false;
    }
    auto &registry = GuestRegistry::instance();
    auto now = clock::now();
    // The same generation as before the probe: the entry still holds the sender's address.
    auto entry = registry.find(id, now);
    if (!entry || entry->generation != check.generation || entry->domain_uuid != check.probe.uuid ||
        !registry.validate_token(id, token)) {
      return false;
    }
    if (!registry.record_heartbeat(id, now)) {
      return false;
    }
    guest_statuses[id] = GuestStatus::responding;
    if (ensure_guest_proxy_session(id) < 0) {
      BOOST_LOG(warning_log) << "Guest heartbeat accepted; proxy retry needed for VM " << id;
    }
    return true;
  }

  bool VmManager::deregister_guest(std::int32_t id, const std::string &token, const std::string &peer_address) {
    std::lock_guard guest {guest_mutex};
    auto &registry = GuestRegistry::instance();
    if (!registry.validate_token(id, token) ||
        !from_registered_address(registry.find(id, clock::now()), ipv4_of_peer(peer_address), id, "deregistration")) {
      return false;
    }
    registry.deregister(id);
    address_rotation.erase(id);
    next_probe.erase(id);
    GuestProxyRegistry::instance().stop_vm_sessions(id);
    return true;
  }

  void VmManager::set_pending_guest_token(std::int32_t id, const std::string &token) {
    std::lock_guard guest {guest_mutex};
    GuestRegistry::instance().store_pending_token(id, token);
  }

  GuestStatus VmManager::guest_status(std::int32_t id) {
    std::lock_guard state {mutex};
    auto stored = guest_statuses.find(id);
    if (stored == guest_statuses.end()) {
      return GuestStatus::not_running;
    }
    if (stored->second != GuestStatus::responding) {
      return stored->second;
    }
    auto &registry = GuestRegistry::instance();
    auto now = clock::now();
    auto entry = registry.find(id, now);
    return entry && lease_alive(*entry, now, registry.max_missed_heartbeats()) ? GuestStatus::responding
                                                                               : GuestStatus::not_responding;
  }

  void VmManager::expire_guest_leases() {
    std::lock_guard guest {guest_mutex};
    for (auto id : GuestRegistry::instance().sweep_heartbeats(clock::now())) {
      GuestProxyRegistry::instance().stop_vm_sessions(id);
    }
  }

  void VmManager::forget_guest(std::int32_t id, bool remove, const std::string &expected_uuid) {
    std::lock_guard guest {guest_mutex};
    auto &registry = GuestRegistry::instance();
    if (!expected_uuid.empty()) {
      auto entry = registry.find(id, clock::now());
      if (!entry || entry->domain_uuid != expected_uuid) {
        return;
      }
    }
    if (remove) {
      registry.deregister(id);
    }
    else {
      registry.invalidate(id);
    }
    address_rotation.erase(id);
    next_probe.erase(id);
    GuestProxyRegistry::instance().stop_vm_sessions(id);
  }

  std::int32_t VmManager::ensure_guest_proxy_for_launch(std::int32_t id) {
    auto check = check_guest_vm(id, nullptr, nullptr, false);
    if (!check.passed) {
      return -1;
    }
    auto entry = GuestRegistry::instance().find(id, clock::now());
    if (!entry || entry->generation != check.generation || entry->domain_uuid != check.probe.uuid) {
      return -1;
    }
    return ensure_guest_proxy_session(id);
  }

}  // namespace vm
