#pragma once
// Where the host's system files are read from: sysfs, /proc/cmdline and the
// firmware files, below the setting `vm_system_root` ("/" on a real host),
// so that a test can hand the GPU code a tree of its own.

#include <filesystem>
#include <string_view>

namespace vm {

  // `absolute` is a fixed absolute path such as "/sys/bus/pci/devices".
  std::filesystem::path system_path(std::string_view absolute);

  // The file name of a symbolic link's target, empty when `link` is no
  // symbolic link (tested without following it) or cannot be read.
  std::string link_target_name(const std::filesystem::path &link);

}  // namespace vm
