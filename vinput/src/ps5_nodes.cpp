// Finding the emulated DualSense's /dev/input nodes: the kernel gives them no
// link back to the uhid descriptor, so the pad looks for input devices under
// the uhid sysfs root whose uniq is its own address.
#include "ps5_joypad_state.h"
#include "uinput_creation.h"
#include "vinput/uhid_opener.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace vinput {
namespace {

  bool exists(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
  }

  void missing(const std::string &path) {
    std::fprintf(stderr, "Unable to get joypad nodes, path %s does not exist\n", path.c_str());
  }

  template <class Visit>
  void each_directory(const std::string &path, Visit visit) {
    DIR *directory = opendir(path.c_str());
    if (!directory) {
      return;
    }
    while (const dirent *entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && is_directory_entry(path, *entry)) {
        visit(name);
      }
    }
    closedir(directory);
  }

  std::string join(const std::string &directory, const std::string &name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
  }

}  // namespace

std::vector<std::string> PS5Joypad::get_sys_nodes() const {
  std::vector<std::string> found;
  if (!state_) {
    return found;
  }
  const std::string mac = get_mac_address();
  const std::string root = uhid_sysfs_root();
  if (!exists(root)) {
    missing(root);
    return found;
  }
  char vendor[8];
  std::snprintf(vendor, sizeof vendor, "%X", state_->vendor_id);
  each_directory(root, [&](const std::string &hid_device) {
    if (hid_device.find(vendor) == std::string::npos) {
      return;
    }
    const std::string input = join(join(root, hid_device), "input");
    if (!exists(input)) {
      missing(input);
      return;
    }
    each_directory(input, [&](const std::string &input_device) {
      const std::string directory = join(input, input_device);
      const std::string uniq_path = join(directory, "uniq");
      std::ifstream uniq {uniq_path};
      if (!uniq) {
        missing(uniq_path);
        return;
      }
      std::string line;
      std::getline(uniq, line);
      if (line == mac) {
        found.push_back(directory);
      }
    });
  });
  return found;
}

std::vector<std::string> PS5Joypad::device_nodes() const {
  std::vector<std::string> nodes;
  for (const auto &directory : get_sys_nodes()) {
    each_directory(directory, [&](const std::string &name) {
      if (name.starts_with("event") || name.starts_with("js")) {
        nodes.push_back("/dev/input/" + name);
      }
    });
  }
  return nodes;
}

}  // namespace vinput
