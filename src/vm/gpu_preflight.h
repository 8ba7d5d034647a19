#pragma once
// The check made before the GPU is handed to a VM: the host's own half
// (capture, VM, GPU and stream state) in `VmManager::preflight_gpu_start`,
// and the outside helper's half here. The default value is the
// "preflight_unavailable" failure.

#include <stop_token>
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

  // Runs "/usr/bin/python3 -I <vm_preflight_helper> --vm-name ... --expected-uuid
  // ... --gpu ... --audio ..." for at most 8 s and checks its one JSON
  // object strictly; every defect gives the default failure.
  GpuPreflightResult run_gpu_preflight(const std::string &domain_name, const std::string &expected_uuid,
                                       const std::string &gpu_address, const std::string &audio_address, std::stop_token stop);

  // The helper's answer alone, as `run_gpu_preflight` reads it.
  GpuPreflightResult parse_gpu_preflight_answer(const std::string &output, const std::string &domain_name,
                                                const std::string &expected_uuid, const std::string &gpu_address,
                                                const std::string &audio_address);

}  // namespace vm
