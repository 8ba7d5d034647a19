// A VM's libvirt snapshots: list, create, revert to and delete. A snapshot
// name in the path is percent-decoded once, so "my%20snap" names "my snap".

#include "confighttp/vm_registry_reply.h"
#include "confighttp/vm_request.h"
#include "confighttp/vm_routes.h"

#include "vm/vm_manager.h"

namespace confighttp {

  namespace {

    template <class T>
    T member_or(const nlohmann::json &body, const char *name, T fallback) {
      auto found = body.find(name);
      // A present null is the reader's type error, not the default.
      return found == body.end() ? fallback : found->get<T>();
    }

    // Restore and delete: the manager stores no text for their failures, so
    // the reply names the operation instead of echoing an older error.
    template <class Operation>
    void snapshot_operation(const response_ptr &response, const request_ptr &request, const char *failure, Operation operation) {
      vm_admin_route(response, request, [&] {
        const auto id = path_vm_id(*request);
        const auto raw = request->route_match[2].str();
        auto name = decode_path_name(raw);
        if (!name) {
          reply_json(response, {{"status", false}, {"vm_id", id}, {"name", raw}, {"error", "Invalid snapshot name"}});
          return;
        }
        auto &manager = vm::VmManager::instance();
        nlohmann::json reply {{"vm_id", id}, {"name", *name}};
        reply["status"] = operation(manager, id, *name);
        if (!reply["status"].get<bool>()) {
          // Without a readable registry no VM id names a domain: that is why.
          auto problem = manager.registry_problem();
          reply["error"] = problem.empty() ? failure : problem;
        }
        reply_json(response, reply);
      });
    }

  }  // namespace

  void getVmSnapshots(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      auto snapshots = nlohmann::json::array();
      // An empty list would say the VM has none.
      if (reply_unreadable_registry(response, {{"vm_id", id}, {"snapshots", snapshots}})) {
        return;
      }
      for (const auto &snapshot : vm::VmManager::instance().list_snapshots(id)) {
        snapshots.push_back({{"name", snapshot.name},
                             {"description", snapshot.description},
                             {"creation_time", snapshot.creation_time},
                             {"is_baseline", snapshot.is_baseline}});
      }
      reply_json(response, {{"status", true}, {"vm_id", id}, {"snapshots", snapshots}});
    });
  }

  void postVmSnapshot(response_ptr response, request_ptr request) {
    vm_admin_route(response, request, [&] {
      const auto id = path_vm_id(*request);
      auto body = object_of(body_of(*request));
      const auto name = member_or<std::string>(body, "name", "Snapshot");
      const auto description = member_or<std::string>(body, "description", "");
      const auto baseline = member_or<bool>(body, "set_baseline", false);
      auto &manager = vm::VmManager::instance();
      if (!manager.create_snapshot(id, name, description)) {
        reply_json(response, {{"status", false}, {"vm_id", id}, {"name", name}, {"error", manager.last_error_text()}});
        return;
      }
      nlohmann::json reply {{"status", true}, {"vm_id", id}, {"name", name}};
      if (baseline) {
        manager.set_baseline_snapshot(id, name);
        reply["is_baseline"] = true;
      }
      reply_json(response, reply);
    });
  }

  void postVmSnapshotRestore(response_ptr response, request_ptr request) {
    snapshot_operation(response, request, "Failed to restore snapshot", [](vm::VmManager &manager, std::int32_t id, const std::string &name) {
      return manager.revert_snapshot(id, name);
    });
  }

  void deleteVmSnapshot(response_ptr response, request_ptr request) {
    snapshot_operation(response, request, "Failed to delete snapshot", [](vm::VmManager &manager, std::int32_t id, const std::string &name) {
      return manager.delete_snapshot(id, name);
    });
  }

}  // namespace confighttp
