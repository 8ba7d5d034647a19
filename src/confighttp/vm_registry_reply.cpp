/*
 * Answers for routes that need the VM registry, testing first whether it can be read so that a
 * broken registry is not reported as an unknown VM.
 */
#include "confighttp/vm_registry_reply.h"
#include "confighttp/vm_request.h"

#include "vm/vm_manager.h"

#include <mutex>

namespace confighttp {

  bool reply_unreadable_registry(const response_ptr &response, nlohmann::json members) {
    auto problem = vm::VmManager::instance().registry_problem();
    if (problem.empty()) {
      return false;
    }
    members["status"] = false;
    members["error"] = std::move(problem);
    reply_json(response, members);
    return true;
  }

  std::optional<std::string> registered_domain_or_reply(const response_ptr &response, std::int32_t id) {
    if (reply_unreadable_registry(response)) {
      return std::nullopt;
    }
    auto &manager = vm::VmManager::instance();
    {
      // The lock covers the lookup and the copy of the name into the result; the error reply is
      // sent after its release.
      std::lock_guard lock {manager.mutex};
      if (auto domain = manager.domains.find(id); domain != manager.domains.end()) {
        return domain->second;
      }
    }
    reply_vm_error(response, "VM not found: id " + std::to_string(id));
    return std::nullopt;
  }

}  // namespace confighttp
