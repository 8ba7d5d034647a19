#include "vinput/uinput_backend.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <sys/ioctl.h>

#include <mutex>

namespace vinput {
namespace {

  class LibevdevDevice : public UinputDevice {
  public:
    explicit LibevdevDevice(libevdev_uinput *device): device_ {device} {}
    ~LibevdevDevice() override { libevdev_uinput_destroy(device_); }

    int write_event(unsigned int type, unsigned int code, int value) override {
      return libevdev_uinput_write_event(device_, type, code, value);
    }
    int fd() const override { return libevdev_uinput_get_fd(device_); }
    const char *devnode() const override { return libevdev_uinput_get_devnode(device_); }
    const char *syspath() const override { return libevdev_uinput_get_syspath(device_); }

    int begin_ff_upload(uinput_ff_upload &upload) override { return ioctl(fd(), UI_BEGIN_FF_UPLOAD, &upload); }
    int end_ff_upload(const uinput_ff_upload &upload) override { return ioctl(fd(), UI_END_FF_UPLOAD, &upload); }
    int begin_ff_erase(uinput_ff_erase &erase) override { return ioctl(fd(), UI_BEGIN_FF_ERASE, &erase); }
    int end_ff_erase(const uinput_ff_erase &erase) override { return ioctl(fd(), UI_END_FF_ERASE, &erase); }

  private:
    libevdev_uinput *device_;
  };

  class LibevdevBackend : public UinputBackend {
  public:
    int create(const libevdev *description, std::unique_ptr<UinputDevice> &device) override {
      libevdev_uinput *made = nullptr;
      const int result = libevdev_uinput_create_from_device(description, LIBEVDEV_UINPUT_OPEN_MANAGED, &made);
      if (result < 0) {
        return result;
      }
      device = std::make_unique<LibevdevDevice>(made);
      return 0;
    }
  };

  std::mutex backend_lock;

  std::shared_ptr<UinputBackend> &current_backend() {
    static auto *backend = new std::shared_ptr<UinputBackend> {make_libevdev_backend()};
    return *backend;
  }

}  // namespace

std::shared_ptr<UinputBackend> make_libevdev_backend() {
  return std::make_shared<LibevdevBackend>();
}

void set_uinput_backend(std::shared_ptr<UinputBackend> backend) {
  std::lock_guard guard {backend_lock};
  current_backend() = backend ? std::move(backend) : make_libevdev_backend();
}

std::shared_ptr<UinputBackend> uinput_backend() {
  std::lock_guard guard {backend_lock};
  return current_backend();
}

}  // namespace vinput
