#pragma once
// The one place the uinput devices reach the kernel. The device classes build
// a libevdev description and hand it to the process's backend; the real one is
// libevdev's uinput support, a recording one stands in where /dev/uinput is
// absent (tests, the host's test hooks).

#include <linux/uinput.h>

#include <memory>

struct libevdev;

namespace vinput {

// One kernel device. Destroying the object removes it.
class UinputDevice {
public:
  virtual ~UinputDevice() = default;

  // 0, or a negative errno.
  virtual int write_event(unsigned int type, unsigned int code, int value) = 0;
  // The uinput descriptor force-feedback requests arrive on; negative if none.
  virtual int fd() const = 0;
  // "/dev/input/eventN", or null when unknown.
  virtual const char *devnode() const = 0;
  // The device's sysfs directory, or null.
  virtual const char *syspath() const = 0;

  // The force-feedback handshake: 0, or -1 with errno set.
  virtual int begin_ff_upload(uinput_ff_upload &upload) = 0;
  virtual int end_ff_upload(const uinput_ff_upload &upload) = 0;
  virtual int begin_ff_erase(uinput_ff_erase &erase) = 0;
  virtual int end_ff_erase(const uinput_ff_erase &erase) = 0;
};

class UinputBackend {
public:
  virtual ~UinputBackend() = default;

  // Makes a kernel device from a filled description (which the caller still
  // owns): 0 and the device, or a negative errno and nothing.
  virtual int create(const libevdev *description, std::unique_ptr<UinputDevice> &device) = 0;
};

// libevdev's managed uinput devices (/dev/uinput).
std::shared_ptr<UinputBackend> make_libevdev_backend();

// The backend every later create uses; the default is libevdev's. Devices
// already made keep the backend they came from.
void set_uinput_backend(std::shared_ptr<UinputBackend> backend);
std::shared_ptr<UinputBackend> uinput_backend();

}  // namespace vinput
