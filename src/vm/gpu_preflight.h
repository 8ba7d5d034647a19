#pragma once
// The answer of the check made before the GPU is handed to a VM. The default
// value is the "preflight_unavailable" failure.

#include <string>

namespace vm {

  struct GpuPreflightResult {
    bool ok = false;
    bool already_assigned = false;
    bool requires_vm_restart = false;
    std::string vm_uuid;
    // VM UUID "_" GPU address "_" audio address; only lowercase hexadecimal
    // digits, "-", "_", ":" and "." in an accepted result.
    std::string unit_instance;
    std::string code = "preflight_unavailable";
    std::string message = "GPU-start preflight is unavailable.";
    std::string next_action = "Update the installed VM-support components and check host account permissions.";

    static GpuPreflightResult failure(std::string code, std::string message, std::string next_action) {
      GpuPreflightResult result;
      result.code = std::move(code);
      result.message = std::move(message);
      result.next_action = std::move(next_action);
      return result;
    }
  };

}  // namespace vm
