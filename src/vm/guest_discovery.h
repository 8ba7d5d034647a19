#pragma once
// Guest discovery: the host looking for guest agents itself. Each cycle
// picks at most four due VMs, leased ones first, asks virsh whether each
// runs and which DHCP addresses it has, tries the guest's "/serverinfo" on
// them and records what it found, unless a guest agent said something newer
// in the meantime (the registry's generation moved).

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <unordered_set>

namespace vm {

  class VmManager;

  constexpr std::size_t discovery_batch_size = 4;
  constexpr std::chrono::seconds discovery_spacing {30};

  struct DiscoveryCandidate {
    std::int32_t id = 0;
    std::string domain_name;
  };

  // Leased VMs first, then earlier next-probe time, then lower id. Caller
  // holds the manager's guest mutex.
  bool probe_order(VmManager &manager, const std::unordered_set<std::int32_t> &leased, const DiscoveryCandidate &a,
                   const DiscoveryCandidate &b);

  // One VM of a cycle, in at most two attempts; reports only through the
  // registry, the guest status, the proxy and the log.
  void discover_guest(VmManager &manager, std::stop_token stop, std::int32_t id, const std::string &domain_name);

}  // namespace vm
