#include "startup/vm_launch_wiring.h"

#include "foundation/network.h"
#include "pairing/host_services.h"
#include "pairing/launch/launch_services.h"
#include "pairing/launch/vm_launch_forwarding.h"
#include "transfer/clipboard_service.h"
#include "vm/gpu_mode.h"
#include "vm/guest_proxy.h"
#include "vm/guest_registry.h"
#include "vm/vm_manager.h"

#include <chrono>
#include <set>
#include <thread>

namespace startup_seams {

  namespace {

    constexpr int vm_app_id_base = 10000;

    bool guest_lease_alive(std::int32_t vm_id) {
      auto &guests = vm::GuestRegistry::instance();
      const auto now = std::chrono::steady_clock::now();
      auto entry = guests.find(vm_id, now);
      return entry && vm::lease_alive(*entry, now, guests.max_missed_heartbeats());
    }

    pairhttp::vm_launch::guest_side host_guest_side() {
      pairhttp::vm_launch::guest_side side;
      side.guest_ready = guest_lease_alive;
      side.gpu_on_vm_side = [] { return vm::VmManager::instance().vm_gpu_available(); };
      side.prepare_proxy = [](int vm_id) { return vm::VmManager::instance().ensure_guest_proxy_for_launch(vm_id); };
      side.request = [](int session, const std::string &method, const std::string &target, const std::string &body,
                        const std::string &headers, const std::shared_ptr<std::atomic<bool>> &expected) {
        int status = -1;
        auto answer = vm::GuestProxyRegistry::instance().forward_https_request(session, method, target, body, headers, status, expected);
        return std::pair<int, std::string> {status, std::move(answer)};
      };
      side.start_proxy = [](int session, const boost::asio::ip::address &client) {
        return vm::GuestProxyRegistry::instance().start_session_for_client(session, net::address_to_text(net::unwrap_v4_mapped(client)));
      };
      side.rewrite_url = [](int session, const std::string &url) {
        return vm::GuestProxyRegistry::instance().rewrite_session_url(session, url);
      };
      side.stop_flag = [](int session) { return vm::GuestProxyRegistry::instance().session_stop_flag(session); };
      side.add_clipboard_route = [](const std::string &id, int owner, std::function<bool()> alive,
                                    std::function<std::pair<int, std::string>(const std::string &)> forward) {
        auto service = clipboard::current_service();
        return service && service->add_route(id, owner, std::move(alive), std::move(forward));
      };
      side.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
      return side;
    }

    using ptree = boost::property_tree::ptree;

    // What both kinds of VM entry start with: title, id and the VM's identity.
    ptree vm_entry(const vm::VmInfo &info, bool hdr_supported, bool host_gpu_visible) {
      ptree app;
      app.add("AppTitle", info.spec.name + " (VM)");
      app.add("ID", info.vm_id + vm_app_id_base);
      app.add("IsHdrSupported", hdr_supported ? 1 : 0);
      app.add("AppType", "vm");
      app.add("VmId", info.vm_id);
      app.add("VmUuid", info.spec.uuid);
      // The VM list carries no GPU record of its own yet: unknown, detached.
      app.add("VmGpuStateKnown", 0);
      app.add("VmGpuAttached", 0);
      app.add("HostGpuAvailable", host_gpu_visible ? 1 : 0);
      app.add("HostGpuInUse", 0);
      return app;
    }

    void append_vm_applications(ptree &root) {
      auto &manager = vm::VmManager::instance();
      auto &proxy = vm::GuestProxyRegistry::instance();
      auto &guests = vm::GuestRegistry::instance();
      const std::string gpu_mode = vm::gpu_mode_name(vm::GpuModeProbe::instance().mode());
      const auto vms = manager.list_vms();
      const bool gpu_visible = manager.gpu_visible();
      const auto now = std::chrono::steady_clock::now();
      const auto limit = guests.max_missed_heartbeats();
      const auto registrations = guests.snapshot(now);

      auto running_vm = [&vms](std::int32_t id) -> const vm::VmInfo * {
        for (const auto &info : vms) {
          if (info.vm_id == id && info.state == vm::VmState::running) {
            return &info;
          }
        }
        return nullptr;
      };
      std::set<std::int32_t> with_guest;
      for (const auto &entry : registrations) {
        const auto *info = running_vm(entry.vm_id);
        if (!info) {
          continue;
        }
        with_guest.insert(entry.vm_id);
        const bool detected = entry.domain_uuid == info->spec.uuid && vm::lease_alive(entry, now, limit);
        const auto session = proxy.running_session_for_vm(entry.vm_id);
        auto app = vm_entry(*info, entry.hdr_supported, gpu_visible);
        app.add("VmStatus", vm::vm_state_name(info->state));
        app.add("GuestDetected", detected ? 1 : 0);
        app.add("GpuMode", gpu_mode);
        app.add("ProxyReady", detected && session >= 0 ? 1 : 0);
        if (session >= 0) {
          app.add("ProxyHttpsPort", proxy.proxy_https_port(session));
          app.add("ProxyHttpPort", proxy.proxy_http_port(session));
        }
        root.add_child("App", app);
      }
      for (const auto &info : vms) {
        if (with_guest.contains(info.vm_id)) {
          continue;
        }
        auto app = vm_entry(info, false, gpu_visible);
        app.add("GuestDetected", 0);
        app.add("ProxyReady", 0);
        app.add("VmStatus", vm::vm_state_name(info.state));
        app.add("GpuMode", gpu_mode);
        root.add_child("App", app);
      }
    }

  }  // namespace

  void wire_vm_applications() {
    pairhttp::launch_services::is_vm_app_id = [](int appid) {
      auto &manager = vm::VmManager::instance();
      std::lock_guard lock {manager.mutex};
      return manager.domains.contains(appid - vm_app_id_base);
    };
    pairhttp::launch_services::forward_launch_to_guest = [](int vm_id, const pairhttp::launch_request_t &request,
                                                            boost::property_tree::ptree &tree) {
      pairhttp::vm_launch::forward_launch(host_guest_side(), vm_id, request, tree);
    };
    pairhttp::host_services::append_vm_applications = append_vm_applications;
  }

}  // namespace startup_seams
