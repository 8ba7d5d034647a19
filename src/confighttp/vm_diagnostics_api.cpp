// One JSON picture of the VM side for the administrator: GPU state and
// health, guest leases, running proxy sessions and the manager's last error.
// Each value is read when the reply is built; nothing changes.

#include "confighttp/access_gate.h"
#include "confighttp/vm_routes.h"

#include "vm/gpu_mode.h"
#include "vm/guest_proxy.h"
#include "vm/guest_registry.h"
#include "vm/vm_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace confighttp {

  void getVmDiagnostics(response_ptr response, request_ptr request) {
    if (!check_web_access(response, request)) {
      return;
    }
    log_web_request(*request);
    auto &manager = vm::VmManager::instance();
    auto &guests = vm::GuestRegistry::instance();
    auto &proxy = vm::GuestProxyRegistry::instance();

    std::string message;
    nlohmann::json health {{"visible", manager.gpu_visible()},
                           {"vendor", manager.gpu_vendor()},
                           {"needs_reboot", manager.needs_reboot()},
                           {"preflight_ok", manager.gpu_health_check(message)}};
    if (!message.empty()) {
      health["preflight_error"] = message;
    }

    auto vms = nlohmann::json::array();
    const auto limit = guests.max_missed_heartbeats();
    for (const auto &entry : guests.snapshot(std::chrono::steady_clock::now())) {
      vms.push_back({{"vm_id", entry.vm_id},
                     {"name", entry.vm_name},
                     {"ip", entry.internal_ip},
                     {"alive", vm::lease_alive(entry, std::chrono::steady_clock::now(), limit)},
                     {"missed_heartbeats", entry.missed_heartbeats},
                     {"discovered", entry.discovered},
                     {"domain_uuid", entry.domain_uuid},
                     {"proxy_ready", proxy.running_session_for_vm(entry.vm_id) >= 0}});
    }
    auto sessions = nlohmann::json::array();
    for (const auto &session : proxy.running_sessions()) {
      sessions.push_back(
        {{"session_id", session.session_id}, {"vm_id", session.vm_id}, {"proxy_rtsp_port", session.proxy_rtsp_port}});
    }

    reply_json(response, {{"status", true},
                          {"gpu_state", vm::gpu_state_name(manager.gpu_state())},
                          {"bare_metal_available", manager.bare_metal_available()},
                          {"vm_gpu_available", manager.vm_gpu_available()},
                          {"gpu_health", health},
                          {"vms", vms},
                          {"proxy_sessions", sessions},
                          {"vm_manager_error", manager.last_error_text()}});
  }

}  // namespace confighttp
