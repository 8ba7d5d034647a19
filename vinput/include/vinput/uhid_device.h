#pragma once
#include "vinput/result.h"

#include <linux/uhid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uhid {

// The kernel's record for every read and write on /dev/uhid.
inline constexpr std::size_t event_size = sizeof(uhid_event);
static_assert(event_size == 4380);

struct DeviceDefinition {
  std::string name;  // at most 127 bytes are kept
  std::string phys;  // at most 63
  std::string uniq;  // at most 63
  std::uint16_t bus = 0;
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t version = 0;
  std::uint32_t country = 0;
  std::vector<std::uint8_t> report_descriptor;  // at most 4096 bytes
};

// Called on the reader thread for every record the kernel sends, with the
// descriptor to answer on.
using EventHandler = std::function<void(const uhid_event &event, int fd)>;

struct ThreadState;

// One kernel HID device made through /dev/uhid, with its reader thread. The
// last owner's release destroys the kernel device; the descriptor is closed
// only once the reader thread has let go of it.
class Device {
public:
  static vinput::Result<Device> create(const DeviceDefinition &definition, const EventHandler &on_event);

  Device(Device &&other) noexcept = default;
  Device &operator=(Device &&other) noexcept;
  ~Device();

  // The descriptor records are written to; -1 for a moved-from device.
  int fd() const;
  // Tells the reader thread to end at its next wake.
  void stop_reader();

private:
  explicit Device(std::shared_ptr<ThreadState> state);
  void destroy();
  std::shared_ptr<ThreadState> state_;
};

// Writes one whole record: true, or the system's text for the failure.
vinput::Result<bool> write_event(int fd, const uhid_event &event);

}  // namespace uhid
