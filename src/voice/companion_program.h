#pragma once
// Which program plays the companion, and whether it is a build that knows
// the one-way microphone role the host relies on.

#include <filesystem>
#include <optional>

namespace sonobus {

  // sonobus_path as configured, else the packaged helper, else "sonobus"
  // or "SonoBus" on PATH.
  std::optional<std::filesystem::path> find_executable();

  // The executable carries the text "QLM_SONOBUS_MIC_ROLE_V1" somewhere in
  // its first 256 MiB.
  bool has_mic_role_support(const std::filesystem::path &executable);

}  // namespace sonobus
