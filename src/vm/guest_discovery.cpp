#include "vm/guest_discovery.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/guest_proxy.h"
#include "vm/guest_registration.h"
#include "vm/guest_registry.h"
#include "vm/guest_serverinfo.h"
#include "vm/virsh_probe.h"
#include "vm/vm_manager.h"

#include <algorithm>
#include <future>
#include <optional>

namespace vm {

  namespace {

    using clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr std::int64_t virsh_timeout_ms = 2000;
    constexpr auto serverinfo_budget = 3s;
    constexpr std::int64_t serverinfo_try_ms = 1500;
    constexpr std::int32_t unregistered_https_port = 47984;

    const char *status_phrase(GuestStatus status) {
      switch (status) {
        case GuestStatus::responding:
          return "responding";
        case GuestStatus::no_guest_address:
          return "has no guest address";
        case GuestStatus::not_responding:
          return "is not responding; lease will expire unless renewed";
        case GuestStatus::not_running:
          break;
      }
      return "not running";
    }

    enum class attempt_end { done, again };

    // What a discovery attempt does once the generation moved: try again
    // only when the latest change was an accepted heartbeat.
    attempt_end after_moved_generation(std::int32_t id) {
      auto entry = GuestRegistry::instance().find(id, clock::now());
      return entry && entry->generation == entry->heartbeat_generation ? attempt_end::again : attempt_end::done;
    }

    void mark_not_running(VmManager &manager, std::int32_t id) {
      GuestRegistry::instance().invalidate(id);
      GuestProxyRegistry::instance().stop_vm_sessions(id);
      manager.guest_statuses[id] = GuestStatus::not_running;
    }

    std::vector<std::string> try_list(const std::optional<GuestRegistration> &known, std::vector<std::string> &addresses,
                                      unsigned rotation) {
      std::vector<std::string> order;
      if (known) {
        const auto &ip = known->internal_ip;
        bool keep = !(known->discovered && !addresses.empty() &&
                      std::find(addresses.begin(), addresses.end(), ip) == addresses.end());
        std::erase(addresses, ip);
        if (keep && !ip.empty()) {
          order.push_back(ip);
        }
      }
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        order.push_back(addresses[(rotation + i) % addresses.size()]);
      }
      return order;
    }

    attempt_end discover_once(VmManager &manager, const std::stop_token &stop, std::int32_t id, const std::string &name) {
      auto &registry = GuestRegistry::instance();
      std::uint64_t generation = 0;
      std::optional<GuestRegistration> known;
      unsigned rotation = 0;
      {
        std::lock_guard guest {manager.guest_mutex};
        generation = registry.generation(id);
        known = registry.find(id, clock::now());
        rotation = manager.address_rotation[id];
      }

      auto first = probe_domain(name, true, stop, virsh_timeout_ms, config::vm.vm_virsh_path);
      if (first.run_state == VirshRunState::unknown || stop.stop_requested()) {
        return attempt_end::done;
      }
      std::vector<std::string> addresses;
      {
        std::lock_guard state {manager.mutex};
        if (auto entry = manager.domains.find(id); entry == manager.domains.end() || entry->second != name) {
          return attempt_end::done;
        }
        std::lock_guard guest {manager.guest_mutex};
        if (registry.generation(id) != generation) {
          return after_moved_generation(id);
        }
        if (first.run_state == VirshRunState::not_running) {
          mark_not_running(manager, id);
          return attempt_end::done;
        }
        if (known && !known->domain_uuid.empty() && known->domain_uuid != first.uuid) {
          // The domain was replaced: the old registration belongs to nobody.
          registry.deregister(id);
          GuestProxyRegistry::instance().stop_vm_sessions(id);
          known.reset();
          generation = registry.generation(id);
        }
        addresses = first.addresses;
      }

      auto order = try_list(known, addresses, rotation);
      std::string found;
      std::size_t tried = 0;
      auto budget_end = clock::now() + serverinfo_budget;
      std::int32_t port = known ? known->https_port : unregistered_https_port;
      for (const auto &address : order) {
        if (stop.stop_requested()) {
          return attempt_end::done;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - clock::now()).count();
        if (remaining < 1) {
          break;
        }
        auto timeout = remaining >= serverinfo_try_ms + 1 ? serverinfo_try_ms : remaining;
        if (!known || address != known->internal_ip) {
          ++tried;
        }
        if (probe_guest_serverinfo(address, static_cast<std::uint32_t>(port), timeout)) {
          found = address;
          break;
        }
      }

      if (stop.stop_requested()) {
        return attempt_end::done;
      }
      auto second = probe_domain(name, false, stop, virsh_timeout_ms, config::vm.vm_virsh_path);
      if (second.run_state == VirshRunState::unknown || stop.stop_requested()) {
        return attempt_end::done;
      }
      std::lock_guard state {manager.mutex};
      if (auto entry = manager.domains.find(id); entry == manager.domains.end() || entry->second != name) {
        return attempt_end::done;
      }
      std::lock_guard guest {manager.guest_mutex};
      if (registry.generation(id) != generation) {
        return after_moved_generation(id);
      }
      if (second.run_state == VirshRunState::not_running || second.uuid != first.uuid) {
        mark_not_running(manager, id);
        return attempt_end::done;
      }
      manager.address_rotation[id] = addresses.empty() ? 0 : static_cast<unsigned>((rotation + tried) % addresses.size());

      auto status = !found.empty() ? GuestStatus::responding
                                   : (order.empty() ? GuestStatus::no_guest_address : GuestStatus::not_responding);
      auto stored = manager.guest_statuses.find(id);
      if (stored == manager.guest_statuses.end() || stored->second != status) {
        BOOST_LOG(info_log) << "Guest discovery: VM " << id << " (" << name << ") " << status_phrase(status);
      }
      manager.guest_statuses[id] = status;

      if (!found.empty()) {
        GuestRegistration registration = known.value_or(GuestRegistration {});
        if (!known) {
          registration.token = make_trust_token();
        }
        registration.vm_id = id;
        registration.vm_name = name;
        registration.internal_ip = found;
        registration.domain_uuid = first.uuid;
        if (registry.upsert_discovered(registration, generation, clock::now()) && ensure_guest_proxy_session(id) < 0) {
          BOOST_LOG(warning_log) << "Guest discovery: proxy startup needs retry for VM " << id;
        }
      }
      return attempt_end::done;
    }

  }  // namespace

  bool probe_order(VmManager &manager, const std::unordered_set<std::int32_t> &leased, const DiscoveryCandidate &a,
                   const DiscoveryCandidate &b) {
    bool a_leased = leased.contains(a.id);
    if (a_leased != leased.contains(b.id)) {
      return a_leased;
    }
    auto a_due = manager.next_probe[a.id];
    auto b_due = manager.next_probe[b.id];
    if (a_due != b_due) {
      return a_due < b_due;
    }
    return a.id < b.id;
  }

  void discover_guest(VmManager &manager, std::stop_token stop, std::int32_t id, const std::string &domain_name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (stop.stop_requested() || discover_once(manager, stop, id, domain_name) == attempt_end::done) {
        return;
      }
    }
  }

  void VmManager::probe_and_register_running_vms(std::stop_token stop) {
    std::vector<DiscoveryCandidate> candidates;
    {
      std::lock_guard state {mutex};
      if (!initialized || !config::vm.vm_enabled) {
        return;
      }
      std::lock_guard guest {guest_mutex};
      auto &registry = GuestRegistry::instance();
      auto now = clock::now();
      auto limit = registry.max_missed_heartbeats();
      std::unordered_set<std::int32_t> leased;
      for (const auto &[id, name] : domains) {
        if (next_probe[id] > now) {
          continue;
        }
        candidates.push_back({id, name});
        if (auto entry = registry.find(id, now); entry && lease_alive(*entry, now, limit)) {
          leased.insert(id);
        }
      }
      std::sort(candidates.begin(), candidates.end(), [&](const DiscoveryCandidate &a, const DiscoveryCandidate &b) {
        return probe_order(*this, leased, a, b);
      });
      if (candidates.size() > discovery_batch_size) {
        candidates.resize(discovery_batch_size);
      }
      for (const auto &candidate : candidates) {
        next_probe[candidate.id] = now + discovery_spacing;
      }
      for (const auto &entry : registry.snapshot(now)) {
        if (!domains.contains(entry.vm_id)) {
          registry.deregister(entry.vm_id);
          GuestProxyRegistry::instance().stop_vm_sessions(entry.vm_id);
          address_rotation.erase(entry.vm_id);
          next_probe.erase(entry.vm_id);
        }
      }
    }
    if (candidates.empty() || stop.stop_requested()) {
      return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(candidates.size());
    for (const auto &candidate : candidates) {
      tasks.push_back(std::async(std::launch::async, discover_guest, std::ref(*this), stop, candidate.id,
                                 candidate.domain_name));
    }
    for (auto &task : tasks) {
      try {
        task.get();
      } catch (const std::exception &error) {
        BOOST_LOG(warning_log) << "Guest discovery failed: " << error.what();
      }
    }
    expire_guest_leases();
  }

}  // namespace vm
