#include "vm/guest_registry.h"

#include "foundation/logging.h"

#include <algorithm>

namespace vm {

  namespace {

    using namespace std::chrono;

    constexpr auto heartbeat_period = seconds {30};

    std::int32_t effective_limit(std::int32_t limit) {
      return std::max<std::int32_t>(1, limit);
    }

    std::int32_t missed_periods(const GuestRegistration &entry, steady_clock::time_point now) {
      if (entry.last_heartbeat >= now) {
        return 0;
      }
      return static_cast<std::int32_t>((now - entry.last_heartbeat) / heartbeat_period);
    }

    // Age in whole seconds against the limit; a heartbeat in the future is
    // never too old.
    bool too_old(const GuestRegistration &entry, steady_clock::time_point now, std::int32_t limit) {
      if (entry.last_heartbeat >= now) {
        return false;
      }
      auto age = duration_cast<seconds>(now - entry.last_heartbeat).count();
      return age >= static_cast<std::int64_t>(effective_limit(limit)) * heartbeat_period.count();
    }

    GuestRegistration computed_copy(const GuestRegistration &entry, steady_clock::time_point now, std::int32_t limit) {
      auto copy = entry;
      copy.missed_heartbeats = missed_periods(entry, now);
      if (copy.reachable) {
        copy.reachable = !too_old(entry, now, limit);
      }
      return copy;
    }

    bool same_endpoint(const GuestRegistration &a, const GuestRegistration &b) {
      return a.internal_ip == b.internal_ip && a.domain_uuid == b.domain_uuid && a.http_port == b.http_port &&
             a.https_port == b.https_port && a.rtsp_port == b.rtsp_port && a.video_udp_port == b.video_udp_port &&
             a.audio_udp_port == b.audio_udp_port && a.control_udp_port == b.control_udp_port;
    }

    void copy_endpoint(GuestRegistration &into, const GuestRegistration &from) {
      into.vm_name = from.vm_name;
      into.internal_ip = from.internal_ip;
      into.http_port = from.http_port;
      into.https_port = from.https_port;
      into.rtsp_port = from.rtsp_port;
      into.video_udp_port = from.video_udp_port;
      into.audio_udp_port = from.audio_udp_port;
      into.control_udp_port = from.control_udp_port;
      into.domain_uuid = from.domain_uuid;
    }

  }  // namespace

  bool lease_alive(const GuestRegistration &entry, steady_clock::time_point now, std::int32_t miss_limit) {
    return entry.reachable && !too_old(entry, now, miss_limit);
  }

  GuestRegistry &GuestRegistry::instance() {
    static GuestRegistry registry;
    return registry;
  }

  std::uint64_t GuestRegistry::bump_generation(std::int32_t vm_id) {
    auto value = ++change_counter;
    generations[vm_id] = value;
    if (auto entry = registrations.find(vm_id); entry != registrations.end()) {
      entry->second.generation = value;
    }
    return value;
  }

  std::uint64_t GuestRegistry::generation(std::int32_t vm_id) {
    std::lock_guard lock {mutex};
    auto found = generations.find(vm_id);
    return found == generations.end() ? 0 : found->second;
  }

  std::int32_t GuestRegistry::max_missed_heartbeats() {
    std::lock_guard lock {mutex};
    return heartbeat_miss_limit;
  }

  void GuestRegistry::set_max_missed_heartbeats(std::int32_t limit) {
    std::lock_guard lock {mutex};
    heartbeat_miss_limit = limit <= 0 ? 1 : limit;
  }

  std::optional<GuestRegistration> GuestRegistry::find(std::int32_t vm_id, time_point now) {
    std::lock_guard lock {mutex};
    auto entry = registrations.find(vm_id);
    if (entry == registrations.end()) {
      return std::nullopt;
    }
    return computed_copy(entry->second, now, heartbeat_miss_limit);
  }

  std::vector<GuestRegistration> GuestRegistry::snapshot(time_point now) {
    std::lock_guard lock {mutex};
    std::vector<GuestRegistration> copies;
    copies.reserve(registrations.size());
    for (const auto &[id, entry] : registrations) {
      copies.push_back(computed_copy(entry, now, heartbeat_miss_limit));
    }
    return copies;
  }

  void GuestRegistry::invalidate(std::int32_t vm_id) {
    std::lock_guard lock {mutex};
    bump_generation(vm_id);
    if (auto entry = registrations.find(vm_id); entry != registrations.end()) {
      entry->second.reachable = false;
    }
  }

  bool GuestRegistry::record_heartbeat(std::int32_t vm_id, time_point now) {
    std::lock_guard lock {mutex};
    auto entry = registrations.find(vm_id);
    if (entry == registrations.end()) {
      return false;
    }
    entry->second.heartbeat_generation = bump_generation(vm_id);
    entry->second.last_heartbeat = std::max(entry->second.last_heartbeat, now);
    entry->second.reachable = true;
    entry->second.missed_heartbeats = 0;
    return true;
  }

  void GuestRegistry::mark_all_stale() {
    std::lock_guard lock {mutex};
    for (auto &[id, entry] : registrations) {
      entry.reachable = false;
      bump_generation(id);
    }
    BOOST_LOG(info_log) << "All VM registrations marked stale for re-validation";
  }

  std::vector<std::int32_t> GuestRegistry::sweep_heartbeats(time_point now) {
    std::lock_guard lock {mutex};
    std::vector<std::int32_t> expired;
    for (auto &[id, entry] : registrations) {
      entry.missed_heartbeats = missed_periods(entry, now);
      if (entry.reachable && too_old(entry, now, heartbeat_miss_limit)) {
        entry.reachable = false;
        bump_generation(id);
        expired.push_back(id);
        BOOST_LOG(warning_log) << "VM " << id << " heartbeat timeout (" << entry.missed_heartbeats
                               << " missed), marking unreachable";
      }
    }
    return expired;
  }

  bool GuestRegistry::deregister(std::int32_t vm_id) {
    std::lock_guard lock {mutex};
    bump_generation(vm_id);
    pending_tokens.erase(vm_id);
    auto entry = registrations.find(vm_id);
    if (entry == registrations.end()) {
      return false;
    }
    BOOST_LOG(info_log) << "VM " << vm_id << " (" << logging::clip_peer_text(entry->second.vm_name) << ") deregistered";
    registrations.erase(entry);
    return true;
  }

  bool GuestRegistry::validate_token(std::int32_t vm_id, const std::string &token) {
    if (token.empty()) {
      return false;
    }
    std::lock_guard lock {mutex};
    if (auto pending = pending_tokens.find(vm_id); pending != pending_tokens.end()) {
      if (pending->second == token) {
        return true;
      }
      BOOST_LOG(warning_log) << "Token validation failed: bad token for pending VM " << vm_id;
      return false;
    }
    if (auto entry = registrations.find(vm_id); entry != registrations.end()) {
      if (entry->second.token == token) {
        return true;
      }
      BOOST_LOG(warning_log) << "Token validation failed: bad token for VM " << vm_id;
      return false;
    }
    BOOST_LOG(warning_log) << "Token validation failed: unknown VM " << vm_id;
    return false;
  }

  bool GuestRegistry::register_guest(const GuestRegistration &registration, time_point now) {
    std::lock_guard lock {mutex};
    auto id = registration.vm_id;
    if (registrations.contains(id)) {
      BOOST_LOG(info_log) << "VM " << id << " re-registering (replacing previous entry)";
    }
    auto entry = registration;
    entry.registered_at = now;
    entry.last_heartbeat = now;
    entry.missed_heartbeats = 0;
    entry.heartbeat_generation = 0;
    entry.reachable = true;
    entry.discovered = false;
    registrations[id] = std::move(entry);
    bump_generation(id);
    pending_tokens.erase(id);
    BOOST_LOG(info_log) << "VM " << id << " (" << logging::clip_peer_text(registration.vm_name) << ") registered at " << registration.internal_ip
                        << " ports(http=" << registration.http_port << ",https=" << registration.https_port
                        << ",rtsp=" << registration.rtsp_port << ")";
    return true;
  }

  bool GuestRegistry::upsert_discovered(const GuestRegistration &registration, std::uint64_t expected_generation,
                                        time_point now) {
    std::lock_guard lock {mutex};
    auto id = registration.vm_id;
    auto current = generations.find(id);
    if ((current == generations.end() ? 0 : current->second) != expected_generation) {
      return false;
    }
    if (auto found = registrations.find(id); found != registrations.end()) {
      auto &entry = found->second;
      bool changed = !same_endpoint(entry, registration) || !lease_alive(entry, now, heartbeat_miss_limit);
      copy_endpoint(entry, registration);
      entry.last_heartbeat = std::max(entry.last_heartbeat, now);
      entry.missed_heartbeats = 0;
      entry.reachable = true;
      if (changed) {
        bump_generation(id);
      }
      return true;
    }
    GuestRegistration entry;
    entry.vm_id = id;
    copy_endpoint(entry, registration);
    entry.token = registration.token;
    entry.registered_at = now;
    entry.last_heartbeat = now;
    entry.reachable = true;
    entry.discovered = true;
    registrations[id] = std::move(entry);
    bump_generation(id);
    return true;
  }

  void GuestRegistry::store_pending_token(std::int32_t vm_id, const std::string &token) {
    std::lock_guard lock {mutex};
    auto pending = pending_tokens.find(vm_id);
    if (pending == pending_tokens.end() || pending->second != token) {
      bump_generation(vm_id);
    }
    pending_tokens[vm_id] = token;
    BOOST_LOG(info_log) << "Pending token stored for VM " << vm_id;
  }

}  // namespace vm
