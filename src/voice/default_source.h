#pragma once
// Source lookups on the sound server, shared by the default-source switch
// and the microphone test.

#include <optional>
#include <string>

namespace sonobus {

  // The name when the server lists such a source.
  std::optional<std::string> find_source(const std::string &name);
  // The monitor of sonobus_output_device: the setting itself when it already
  // names a monitor, else its ".monitor" source when listed.
  std::optional<std::string> monitor_source_name();
  // The server's current default source.
  std::optional<std::string> default_device_name();

}  // namespace sonobus
