#include "uinput_creation.h"

#include <dirent.h>
#include <libevdev/libevdev.h>
#include <sys/stat.h>

#include <cstring>

namespace vinput {

Result<UinputHandle> create_uinput_device(const DeviceDefinition &definition, const std::string &name,
                                          const std::function<void(libevdev *)> &enable_capabilities) {
  libevdev *description = libevdev_new();
  libevdev_set_name(description, name.c_str());
  libevdev_set_id_vendor(description, definition.vendor_id);
  libevdev_set_id_product(description, definition.product_id);
  libevdev_set_id_version(description, definition.version);
  libevdev_set_id_bustype(description, BUS_USB);
  enable_capabilities(description);

  std::unique_ptr<UinputDevice> device;
  const int result = uinput_backend()->create(description, device);
  libevdev_free(description);
  if (result < 0) {
    return std::string {std::strerror(-result)};
  }
  return UinputHandle {std::move(device)};
}

void enable_codes(libevdev *description, unsigned int type, const std::vector<unsigned int> &codes) {
  libevdev_enable_event_type(description, type);
  for (const unsigned int code : codes) {
    libevdev_enable_event_code(description, type, code, nullptr);
  }
}

void enable_axes(libevdev *description, const std::vector<AbsAxis> &axes) {
  libevdev_enable_event_type(description, EV_ABS);
  for (const auto &axis : axes) {
    libevdev_enable_event_code(description, EV_ABS, axis.code, &axis.info);
  }
}

void write_events(UinputDevice &device, std::initializer_list<Event> events) {
  for (const auto &event : events) {
    device.write_event(event.type, event.code, event.value);
  }
  write_report(device);
}

void write_report(UinputDevice &device) {
  device.write_event(EV_SYN, SYN_REPORT, 0);
}

std::vector<std::string> event_node(const UinputHandle &handle) {
  std::vector<std::string> nodes;
  if (handle) {
    if (const char *node = handle->devnode()) {
      nodes.emplace_back(node);
    }
  }
  return nodes;
}

bool is_directory_entry(const std::string &directory, const dirent &entry) {
  if (entry.d_type == DT_DIR) {
    return true;
  }
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) {
    return false;
  }
  struct stat status {};
  const std::string path = directory + "/" + entry.d_name;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::vector<std::string> get_joypad_nodes(const UinputHandle &handle) {
  std::vector<std::string> nodes = event_node(handle);
  const char *syspath = handle ? handle->syspath() : nullptr;
  if (!syspath) {
    return nodes;
  }
  DIR *directory = opendir(syspath);
  if (!directory) {
    return nodes;
  }
  while (const dirent *entry = readdir(directory)) {
    if (std::strncmp(entry->d_name, "js", 2) == 0 && is_directory_entry(syspath, *entry)) {
      nodes.push_back(std::string {"/dev/input/"} + entry->d_name);
    }
  }
  closedir(directory);
  return nodes;
}

}  // namespace vinput
