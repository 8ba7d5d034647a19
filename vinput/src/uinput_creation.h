#pragma once
// The steps every uinput device is made with, and what its nodes are.

#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/uinput_backend.h"

#include <dirent.h>
#include <linux/input.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libevdev;

namespace vinput {

using UinputHandle = std::shared_ptr<UinputDevice>;

struct AbsAxis {
  unsigned int code;
  input_absinfo info;  // value, minimum, maximum, fuzz, flat, resolution
};

// Names, ids and bus USB from the definition (under the given name), then the
// class's capabilities, then the backend's create; the description is freed
// whatever happens. An error comes back as the system's text.
Result<UinputHandle> create_uinput_device(const DeviceDefinition &definition, const std::string &name,
                                          const std::function<void(libevdev *)> &enable_capabilities);

void enable_codes(libevdev *description, unsigned int type, const std::vector<unsigned int> &codes);
void enable_axes(libevdev *description, const std::vector<AbsAxis> &axes);

// One group of events closed by a report; write errors are ignored.
struct Event {
  unsigned int type;
  unsigned int code;
  int value;
};
void write_events(UinputDevice &device, std::initializer_list<Event> events);
void write_report(UinputDevice &device);

// The event node alone, as a list (empty without a node).
std::vector<std::string> event_node(const UinputHandle &handle);
// The event node, then the js* entries of the device's sysfs directory.
std::vector<std::string> get_joypad_nodes(const UinputHandle &handle);

// True for a directory, or a link to one; asks for the status when the
// listing does not say.
bool is_directory_entry(const std::string &directory, const dirent &entry);

}  // namespace vinput
