#pragma once
// What the VM manager asks of its GPU and guest side (GPU discovery, the
// GPU's driver, the GPU-start preflight, the guest registry) while that side
// is not part of this build. gpu_guest_stand_ins.cpp answers "none" for all
// of it; the GPU and guest code replaces each stand-in there with the real
// call and removes it from that file.

#include <chrono>
#include <cstdint>

namespace vm {

  // Whether the guest registry holds a registration of the VM (reachable or
  // not): a guest agent registered from inside it since the host started.
  bool guest_registration_known(std::int32_t id, std::chrono::steady_clock::time_point now);

}  // namespace vm
