#include "vinput/uhid_device.h"

#include "vinput/uhid_opener.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

namespace uhid {

// The descriptor belongs to this record and is closed with it, that is once
// both the device and its reader thread have let go: the reader can never
// poll a number that was closed and handed to another file meanwhile.
struct ThreadState {
  int fd = -1;
  EventHandler on_event;
  std::atomic<bool> stop_reader {false};

  ~ThreadState() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

namespace {

  constexpr int poll_timeout_ms = 500;

  void copy_text(char *field, std::size_t field_size, const std::string &text) {
    std::memcpy(field, text.data(), std::min(text.size(), field_size - 1));
  }

  void read_events(std::shared_ptr<ThreadState> state) {
    pollfd entry {state->fd, POLLIN, 0};
    // One record buffer for the thread's life, not 4380 bytes per event on
    // the stack of every handler call.
    auto record = std::make_unique<uhid_event>();
    while (!state->stop_reader) {
      entry.revents = 0;
      const int ready = poll(&entry, 1, poll_timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        std::cerr << "Failed polling uhid fd; ret=" << std::strerror(errno) << std::endl;
        return;
      }
      if (entry.revents & POLLHUP) {
        std::cerr << "HUP on uhid-cdev" << std::endl;
        return;
      }
      if (!(entry.revents & POLLIN)) {
        continue;
      }
      std::memset(record.get(), 0, sizeof *record);
      const ssize_t got = read(state->fd, record.get(), sizeof *record);
      if (got == static_cast<ssize_t>(sizeof *record)) {
        // Nothing reaches the handler once the owner has asked the reader to stop.
        if (state->on_event && !state->stop_reader) {
          state->on_event(*record, state->fd);
        }
      }
      else if (got == 0) {
        std::cerr << "Read HUP on uhid-cdev" << std::endl;
      }
      else if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          std::cerr << "Cannot read uhid-cdev: " << std::strerror(errno) << std::endl;
        }
      }
      else {
        std::cerr << "Invalid size read from uhid-dev" << got << " != " << sizeof *record << std::endl;
      }
    }
  }

}  // namespace

vinput::Result<bool> write_event(int fd, const uhid_event &event) {
  const ssize_t written = write(fd, &event, sizeof event);
  if (written < 0) {
    return std::string {std::strerror(errno)};
  }
  if (written != static_cast<ssize_t>(sizeof event)) {
    return std::string {std::strerror(EFAULT)};
  }
  return true;
}

vinput::Result<Device> Device::create(const DeviceDefinition &definition, const EventHandler &on_event) {
  const int fd = open_device();
  if (fd < 0) {
    return std::string {std::strerror(errno)};
  }
  auto record = std::make_unique<uhid_event>();
  record->type = UHID_CREATE2;
  auto &create = record->u.create2;
  copy_text(reinterpret_cast<char *>(create.name), sizeof create.name, definition.name);
  copy_text(reinterpret_cast<char *>(create.phys), sizeof create.phys, definition.phys);
  copy_text(reinterpret_cast<char *>(create.uniq), sizeof create.uniq, definition.uniq);
  // A longer descriptor would not fit the record; the kernel gets what fits.
  const std::size_t descriptor_size = std::min(definition.report_descriptor.size(), sizeof create.rd_data);
  create.rd_size = static_cast<std::uint16_t>(descriptor_size);
  create.bus = definition.bus;
  create.vendor = definition.vendor;
  create.product = definition.product;
  create.version = definition.version;
  create.country = definition.country;
  std::memcpy(create.rd_data, definition.report_descriptor.data(), descriptor_size);

  auto written = write_event(fd, *record);
  if (written.index() == 1) {
    close(fd);
    return std::get<1>(std::move(written));
  }

  auto state = std::make_shared<ThreadState>();
  state->fd = fd;
  state->on_event = on_event;
  std::thread {read_events, state}.detach();
  return Device {std::move(state)};
}

Device::Device(std::shared_ptr<ThreadState> state): state_ {std::move(state)} {}

Device &Device::operator=(Device &&other) noexcept {
  if (this != &other) {
    destroy();
    state_ = std::move(other.state_);
  }
  return *this;
}

Device::~Device() {
  destroy();
}

int Device::fd() const {
  return state_ ? state_->fd : -1;
}

void Device::stop_reader() {
  if (state_) {
    state_->stop_reader = true;
  }
}

void Device::destroy() {
  if (!state_) {
    return;
  }
  uhid_event record {};
  record.type = UHID_DESTROY;
  write_event(state_->fd, record);
  state_->stop_reader = true;
  // The reader holds its own share; the descriptor closes with the last one.
  state_.reset();
}

}  // namespace uhid
