// The VM list, VM creation with its disk image and an optional ISO from the
// library, and VM deletion.

#include "confighttp/vm_registry_reply.h"
#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "foundation/config.h"
#include "vm/guest_proxy.h"
#include "vm/vm_images.h"
#include "vm/vm_manager.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace confighttp {

  namespace {

    template <class T>
    void read_value(const nlohmann::json &body, const char *name, T &field) {
      if (auto found = body.find(name); found != body.end()) {
        field = found->get<T>();
      }
    }

    // A number or a boolean, its fraction cut off; a value beyond 32 bits
    // is refused rather than converted into some other size.
    void read_int32(const nlohmann::json &body, const char *name, std::int32_t &field) {
      auto found = body.find(name);
      if (found == body.end()) {
        return;
      }
      if (!found->is_number()) {
        // A boolean counts as 0 or 1; any other type is the reader's type error.
        field = found->get<std::int32_t>();
        return;
      }
      const auto value = std::trunc(found->get<double>());
      if (!(value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())) {
        throw std::out_of_range(std::string(name) + " is out of range");
      }
      field = static_cast<std::int32_t>(value);
    }

    vm::VmSpec spec_of(const nlohmann::json &body) {
      vm::VmSpec spec;
      spec.name = "New VM";
      spec.cpu_cores = 4;
      spec.ram_mb = 4096;
      spec.disk_size_gb = 40;
      spec.network = "virbr0";
      spec.gpu_pci_id = config::vm.vm_gpu_pci_id;
      spec.gpu_audio_pci_id = config::vm.vm_gpu_audio_pci_id;
      read_value(body, "name", spec.name);
      read_int32(body, "cpu_cores", spec.cpu_cores);
      read_int32(body, "ram_mb", spec.ram_mb);
      read_int32(body, "disk_size_gb", spec.disk_size_gb);
      read_value(body, "iso_path", spec.iso_path);
      read_value(body, "bridge", spec.network);
      read_value(body, "gpu_pci_id", spec.gpu_pci_id);
      read_value(body, "gpu_audio_pci_id", spec.gpu_audio_pci_id);
      read_value(body, "restore_snapshot_before_start", spec.restore_snapshot_before_start);
      read_value(body, "secure_boot", spec.secure_boot);
      return spec;
    }

  }  // namespace

  void getVms(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto &manager = vm::VmManager::instance();
      auto &proxy = vm::GuestProxyRegistry::instance();
      auto vms = nlohmann::json::array();
      if (reply_unreadable_registry(response, {{"vms", vms}})) {
        return;
      }
      for (const auto &info : manager.list_vms()) {
        const auto session = proxy.running_session_for_vm(info.vm_id);
        vms.push_back({{"vm_id", info.vm_id},
                       {"name", info.spec.name},
                       {"status", vm::vm_state_name(info.state)},
                       {"cpu_cores", info.spec.cpu_cores},
                       {"ram_mb", info.spec.ram_mb},
                       {"disk_size_gb", info.spec.disk_size_gb},
                       {"disk_used_gb", info.spec.disk_used_gb},
                       {"gpu_pci_id", info.spec.gpu_pci_id},
                       {"internal_ip", info.internal_ip},
                       {"has_baseline", info.has_baseline},
                       {"vnc_port", info.vnc_port},
                       {"vnc_address", info.vnc_address},
                       {"proxy_https_port", session < 0 ? -1 : proxy.proxy_https_port(session)},
                       {"proxy_http_port", session < 0 ? -1 : proxy.proxy_http_port(session)},
                       {"guest_detected", manager.guest_status(info.vm_id) == vm::GuestStatus::responding}});
      }
      reply_json(response, {{"status", true}, {"vms", vms}});
    });
  }

  void postVmCreate(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      auto spec = spec_of(object_of(body_of(*request)));
      auto &manager = vm::VmManager::instance();
      if (auto refusal = manager.validate_new_vm(spec.name, spec.disk_size_gb); !refusal.empty()) {
        reply_vm_error(response, refusal);
        return;
      }
      if (!spec.iso_path.empty()) {
        auto iso = path_below(config::vm.vm_iso_dir, spec.iso_path);
        if (!iso || !vm::path_exists(*iso)) {
          reply_vm_error(response, "ISO not found in library: " + spec.iso_path);
          return;
        }
        spec.iso_path = iso->string();
      }
      // The name rule keeps path separators out of the name.
      spec.disk_path = config::vm.vm_image_dir + "/" + spec.name + ".qcow2";
      if (!vm::ensure_directory(config::vm.vm_image_dir, config::vm.vm_iso_dir)) {
        reply_vm_error(response, "Image directory is not writable: " + config::vm.vm_image_dir);
        return;
      }
      const auto size = static_cast<std::uint64_t>(static_cast<std::int64_t>(spec.disk_size_gb) * (std::int64_t {1} << 30));
      if (!vm::create_qcow2_image(spec.disk_path, size)) {
        reply_vm_error(response, "Failed to create disk image");
        return;
      }
      const auto id = manager.create_vm(spec);
      if (id < 0) {
        std::error_code ignored;
        std::filesystem::remove(spec.disk_path, ignored);
        reply_vm_error(response, manager.last_error_text());
        return;
      }
      reply_json(response, {{"status", true}, {"vm_id", id}, {"name", spec.name}});
    });
  }

  void deleteVm(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      // An argument of its own: "x=delete_disk=true" keeps the disk.
      const bool delete_disk = query_argument_is(request->query_string, "delete_disk", "true");
      auto &manager = vm::VmManager::instance();
      nlohmann::json reply {{"vm_id", id}};
      reply["status"] = manager.delete_vm(id, delete_disk);
      if (!reply["status"].get<bool>()) {
        reply["error"] = manager.last_error_text();
      }
      reply_json(response, reply);
    });
  }

}  // namespace confighttp
