#include "vm/virsh_probe.h"

#include "foundation/config.h"
#include "foundation/process_runner.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>

namespace vm {

  namespace {

    using clock = std::chrono::steady_clock;

    // Names virsh would read as a domain id ("1234", "  42") or as a UUID.
    bool looks_like_id_or_uuid(const std::string &name) {
      bool id_like = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == ' ' || c == '\t';
      });
      if (id_like) {
        return true;
      }
      return (name.size() == 32 || name.size() == 36) && std::all_of(name.begin(), name.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
             });
    }

    bool usable_program_path(const std::string &path) {
      return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
    }

    std::string lower_ascii(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      });
      return text;
    }

    // The UUID of the one list line that names exactly this domain.
    std::optional<std::string> uuid_from_list(const std::string &name, const std::string &virsh_path, const std::stop_token &stop,
                                              clock::time_point deadline) {
      auto listing = run_virsh(virsh_path, {"list", "--all", "--uuid", "--name"}, stop, deadline);
      if (!listing || listing->find('\0') != std::string::npos || listing->find('\r') != std::string::npos) {
        return std::nullopt;
      }
      std::optional<std::string> found;
      std::string_view rest {*listing};
      while (!rest.empty()) {
        if (ProcessRunner::deadline_passed(stop, deadline)) {
          return std::nullopt;
        }
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.size() < 38 || line[36] != ' ' || !is_uuid_text(std::string {line.substr(0, 36)})) {
          continue;
        }
        if (line.substr(37) != name) {
          continue;
        }
        if (found) {
          return std::nullopt;  // two domains answer to the name
        }
        found = lower_ascii(std::string {line.substr(0, 36)});
      }
      return found;
    }

  }  // namespace

  std::optional<std::string> run_virsh(const std::string &virsh_path, const std::vector<std::string> &command,
                                       std::stop_token stop, clock::time_point deadline) {
    std::vector<std::string> arguments {"--readonly", "--connect", config::vm.vm_libvirt_uri};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return ProcessRunner::run(virsh_path, arguments, std::move(stop), deadline);
  }

  VirshDomainProbe probe_domain(const std::string &name, bool with_addresses, std::stop_token stop, std::int64_t timeout_ms,
                                const std::string &virsh_path) {
    auto now = clock::now();
    if (name.empty() || name.find_first_of(std::string_view {"\0\r\n", 3}) != std::string::npos ||
        !usable_program_path(virsh_path) || timeout_ms <= 0) {
      return {};
    }
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    if (timeout_ms > (std::numeric_limits<std::int64_t>::max() - now_ns) / 1'000'000) {
      return {};
    }
    auto deadline = now + std::chrono::milliseconds {timeout_ms - ProcessRunner::deadline_margin_ms(timeout_ms)};

    VirshDomainProbe probe;
    if (looks_like_id_or_uuid(name)) {
      auto uuid = uuid_from_list(name, virsh_path, stop, deadline);
      if (!uuid) {
        return {};
      }
      auto info = run_virsh(virsh_path, {"dominfo", "--domain", *uuid}, stop, deadline);
      if (!info) {
        return {};
      }
      probe = parse_dominfo(*info);
      if (probe.uuid != *uuid) {
        return {};
      }
    }
    else {
      auto info = run_virsh(virsh_path, {"dominfo", "--domain", name}, stop, deadline);
      if (!info) {
        return {};
      }
      probe = parse_dominfo(*info);
    }
    if (probe.name != name || ProcessRunner::deadline_passed(stop, deadline)) {
      return {};
    }

    if (with_addresses && probe.run_state == VirshRunState::running) {
      auto leases = run_virsh(virsh_path, {"domifaddr", "--domain", probe.uuid, "--source", "lease"}, stop, deadline);
      if (leases && !ProcessRunner::deadline_passed(stop, deadline)) {
        parse_domifaddr(*leases, probe.addresses);
      }
    }
    return probe;
  }

}  // namespace vm
