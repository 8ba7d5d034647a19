// What the host offers VMs: the readiness check with the host's processors
// and memory, the fixed answers on moving the GPU (passthrough happens at
// VM start), and a VM's console on the host's own desktop.

#include "confighttp/vm_registry_reply.h"
#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "foundation/config.h"
#include "vm/console_viewer.h"
#include "vm/gpu_discovery.h"
#include "vm/vm_manager.h"

#include <unistd.h>

namespace confighttp {

  namespace {

    bool readiness_ready(const vm::HostReadiness &r) {
      return r.iommu_enabled && r.vfio_pci_available && r.libvirt_running && r.libvirt_permissions && r.qemu_available &&
             !r.gpus.empty() && r.virbr0_exists && (r.iptables_available || r.nftables_available) && r.ovmf_available &&
             r.swtpm_available && r.error_message.empty();
    }

    void fixed_reply(const response_ptr &response, const request_ptr &request, const nlohmann::json &reply) {
      if (admit_request(response, request)) {
        reply_json(response, reply);
      }
    }

    const char *const runtime_switching =
      "Runtime GPU switching is not supported. Use POST /api/vms/transition with target_mode '";
    const char *const cold_boot = "' to initiate a cold-boot transition (shutdown + 6min cooldown + reboot).";

  }  // namespace

  void getVmReadiness(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    const auto r = vm::check_host_readiness(config::vm.vm_image_dir);
    nlohmann::json reply {{"status", true},
                          {"ready", readiness_ready(r)},
                          {"iommu_enabled", r.iommu_enabled},
                          {"vfio_pci_available", r.vfio_pci_available},
                          {"libvirt_running", r.libvirt_running},
                          {"libvirt_permissions", r.libvirt_permissions},
                          {"qemu_available", r.qemu_available},
                          {"virbr0_exists", r.virbr0_exists},
                          {"iptables_available", r.iptables_available},
                          {"nftables_available", r.nftables_available},
                          {"ovmf_available", r.ovmf_available},
                          {"swtpm_available", r.swtpm_available},
                          {"image_dir_exists", r.image_dir_exists},
                          {"image_dir_writable", r.image_dir_writable},
                          {"image_dir_path", r.image_dir_path},
                          {"gpu_mode", r.gpu_mode},
                          {"gpu_needs_cold_reboot", r.gpu_needs_cold_reboot},
                          {"error_message", r.error_message}};
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores > 0) {
      reply["host_cpu_cores"] = cores;
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      const auto mib = (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)) >> 20;
      reply["host_ram_mb"] = static_cast<std::int32_t>(mib);
    }
    auto gpus = nlohmann::json::array();
    for (const auto &gpu : r.gpus) {
      gpus.push_back({{"pci_id", gpu.pci_id},
                      {"audio_pci_id", gpu.audio_pci_id},
                      {"description", gpu.description},
                      {"iommu_group", gpu.iommu_group},
                      {"isolated", gpu.isolated}});
    }
    reply["gpus"] = gpus;
    reply_json(response, reply);
  }

  void postVmRecoverGpu(response_ptr response, request_ptr request) {
    fixed_reply(response, request, {{"status", true},
                        {"message", "GPU recovery requires a host cold-boot. GPU returns to amdgpu on next boot."},
                        {"cooldown_seconds", 360}});
  }

  void postVmBindVfio(response_ptr response, request_ptr request) {
    fixed_reply(response, request, {{"status", false}, {"error", std::string(runtime_switching) + "passthrough" + cold_boot}});
  }

  void postVmBindHost(response_ptr response, request_ptr request) {
    fixed_reply(response, request, {{"status", false}, {"error", std::string(runtime_switching) + "baremetal" + cold_boot}});
  }

  void postVmTransition(response_ptr response, request_ptr request) {
    fixed_reply(response, request, {{"status", true}, {"message", "GPU passthrough is automatic on VM start. No manual transition needed."}});
  }

  void postVmConsole(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      auto domain = registered_domain_or_reply(response, id);
      if (!domain) {
        return;
      }
      if (!vm::launch_console_viewer(*domain)) {
        reply_json(response, {{"status", false},
                              {"vm_id", id},
                              {"message", "Failed to launch console"},
                              {"error", "virt-manager launch failed (exit code -1)"}});
        return;
      }
      reply_json(response, {{"status", true}, {"vm_id", id}, {"message", "Console launched"}});
    });
  }

}  // namespace confighttp
