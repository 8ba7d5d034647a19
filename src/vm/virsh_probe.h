#pragma once
// Read-only questions to virsh about one domain, asked without any lock of
// the VM manager: its UUID, whether it runs, and the IPv4 addresses of its
// DHCP leases. Any doubt gives the empty probe (run state unknown).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vm {

  enum class VirshRunState : std::int32_t {
    unknown = 0,
    not_running = 1,
    running = 2,
  };

  struct VirshDomainProbe {
    std::string name;
    // 36 characters, lower case.
    std::string uuid;
    VirshRunState run_state = VirshRunState::unknown;
    // In order of first appearance, without duplicates.
    std::vector<std::string> addresses;
  };

  // A name that virsh could take for an id or a UUID is resolved through the
  // domain list first and then asked for by UUID. One deadline of
  // timeout - min(100 ms, timeout / 4) covers all virsh runs.
  VirshDomainProbe probe_domain(const std::string &name, bool with_addresses, std::stop_token stop, std::int64_t timeout_ms,
                                const std::string &virsh_path);

  // "--readonly", "--connect", the configured libvirt URI, then the command.
  std::optional<std::string> run_virsh(const std::string &virsh_path, const std::vector<std::string> &command,
                                       std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  VirshDomainProbe parse_dominfo(const std::string &text);
  void parse_domifaddr(const std::string &text, std::vector<std::string> &addresses);
  bool is_uuid_text(const std::string &text);

}  // namespace vm
