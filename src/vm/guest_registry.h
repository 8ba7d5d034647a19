#pragma once
// The host's in-memory record of the guest agents inside its VMs: at most
// one registration and one pending trust token per VM id, and a generation
// number per VM that moves with every change of its state, so that a caller
// who ran a slow check without locks can tell whether anything happened in
// the meantime. Nothing is kept on disk; no operation reads the clock, every
// "now" comes from the caller.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vm {

  struct GuestRegistration {
    std::int32_t vm_id = 0;
    std::string vm_name;
    std::string internal_ip;
    std::int32_t http_port = 47989;
    std::int32_t https_port = 47984;
    std::int32_t rtsp_port = 48010;
    std::int32_t video_udp_port = 47998;
    std::int32_t audio_udp_port = 48000;
    std::int32_t control_udp_port = 47999;
    bool hdr_supported = false;
    std::vector<std::string> codecs;
    std::string token;
    std::chrono::steady_clock::time_point registered_at {};
    std::chrono::steady_clock::time_point last_heartbeat {};
    // Whole 30-second periods since `last_heartbeat`: computed for the
    // caller's now in a copy, as of the latest sweep in the stored entry.
    std::int32_t missed_heartbeats = 0;
    std::string domain_uuid;
    std::uint64_t generation = 0;
    // The generation the latest accepted heartbeat produced; 0 after a
    // registration and in an entry made by discovery.
    std::uint64_t heartbeat_generation = 0;
    bool reachable = false;
    bool discovered = false;
  };

  // Whether the lease of `entry` holds at `now` under the miss limit: the
  // reachable flag, and a last heartbeat in the future or less than
  // max(1, limit) x 30 whole seconds old.
  bool lease_alive(const GuestRegistration &entry, std::chrono::steady_clock::time_point now, std::int32_t miss_limit);

  class GuestRegistry {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    static GuestRegistry &instance();

    std::uint64_t generation(std::int32_t vm_id);
    std::int32_t max_missed_heartbeats();
    // A limit of 0 or below is stored as 1.
    void set_max_missed_heartbeats(std::int32_t limit);

    // Copies with `missed_heartbeats` and `reachable` computed for `now`.
    std::optional<GuestRegistration> find(std::int32_t vm_id, time_point now);
    std::vector<GuestRegistration> snapshot(time_point now);

    void invalidate(std::int32_t vm_id);
    bool record_heartbeat(std::int32_t vm_id, time_point now);
    void mark_all_stale();
    // The VM ids this sweep marked unreachable.
    std::vector<std::int32_t> sweep_heartbeats(time_point now);
    bool deregister(std::int32_t vm_id);
    // A pending token, while there is one, is the only token accepted.
    bool validate_token(std::int32_t vm_id, const std::string &token);
    // Checks no token: the caller validates first under a lock of its own.
    bool register_guest(const GuestRegistration &registration, time_point now);
    // Writes a guest found by probing, only while the VM's generation is
    // still `expected_generation`.
    bool upsert_discovered(const GuestRegistration &registration, std::uint64_t expected_generation, time_point now);
    void store_pending_token(std::int32_t vm_id, const std::string &token);

    // Caller holds `mutex`.
    std::uint64_t bump_generation(std::int32_t vm_id);

    std::mutex mutex;
    std::unordered_map<std::int32_t, GuestRegistration> registrations;
    std::unordered_map<std::int32_t, std::string> pending_tokens;
    std::unordered_map<std::int32_t, std::uint64_t> generations;
    std::uint64_t change_counter = 0;
    std::int32_t heartbeat_miss_limit = 3;
  };

}  // namespace vm
