#include "vinput/recording_backend.h"

#include <libevdev/libevdev.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vinput {

struct RecordingBackend::Log {
  std::mutex lock;
  std::FILE *file = nullptr;

  ~Log() {
    if (file) {
      std::fclose(file);
    }
  }

  // One line a call, flushed, so a reader following the file sees whole lines.
  template <class... Fields>
  void line(const Fields &...fields) {
    if (!file) {
      return;
    }
    std::lock_guard guard {lock};
    bool first = true;
    ((std::fputs(first ? "" : "\t", file), std::fputs(text(fields).c_str(), file), first = false), ...);
    std::fputc('\n', file);
    std::fflush(file);
  }

private:
  static std::string text(const std::string &value) { return value; }
  static std::string text(const char *value) { return value; }
  static std::string text(int value) { return std::to_string(value); }
};

namespace {

  libevdev *copy_description(const libevdev *source) {
    auto *from = const_cast<libevdev *>(source);
    libevdev *copy = libevdev_new();
    libevdev_set_name(copy, libevdev_get_name(from));
    if (const char *phys = libevdev_get_phys(from)) {
      libevdev_set_phys(copy, phys);
    }
    if (const char *uniq = libevdev_get_uniq(from)) {
      libevdev_set_uniq(copy, uniq);
    }
    libevdev_set_id_vendor(copy, libevdev_get_id_vendor(from));
    libevdev_set_id_product(copy, libevdev_get_id_product(from));
    libevdev_set_id_version(copy, libevdev_get_id_version(from));
    libevdev_set_id_bustype(copy, libevdev_get_id_bustype(from));
    for (unsigned int property = 0; property <= INPUT_PROP_MAX; ++property) {
      if (libevdev_has_property(from, property)) {
        libevdev_enable_property(copy, property);
      }
    }
    for (unsigned int type = 0; type <= EV_MAX; ++type) {
      if (!libevdev_has_event_type(from, type)) {
        continue;
      }
      libevdev_enable_event_type(copy, type);
      const int max = libevdev_event_type_get_max(type);
      for (int code = 0; code <= max; ++code) {
        if (!libevdev_has_event_code(from, type, code)) {
          continue;
        }
        const void *data = type == EV_ABS ? static_cast<const void *>(libevdev_get_abs_info(from, code)) : nullptr;
        libevdev_enable_event_code(copy, type, code, data);
      }
    }
    return copy;
  }

  std::string type_name(unsigned int type) {
    const char *name = libevdev_event_type_get_name(type);
    return name ? name : std::to_string(type);
  }

  std::string code_name(unsigned int type, unsigned int code) {
    const char *name = libevdev_event_code_get_name(type, code);
    return name ? name : std::to_string(code);
  }

}  // namespace

DeviceRecord::DeviceRecord(const libevdev *description, int index, std::string syspath):
    description_ {copy_description(description)},
    devnode_ {"/dev/input/event" + std::to_string(index)},
    syspath_ {std::move(syspath)} {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
    own_fd_ = pair[0];
    peer_fd_ = pair[1];
  }
}

DeviceRecord::~DeviceRecord() {
  if (peer_fd_ >= 0) {
    close(peer_fd_);
  }
  libevdev_free(description_);
}

std::string DeviceRecord::name() const {
  return libevdev_get_name(description_);
}

std::vector<RecordedEvent> DeviceRecord::events() const {
  std::lock_guard guard {lock_};
  return events_;
}

std::vector<RecordedEvent> DeviceRecord::take_events() {
  std::lock_guard guard {lock_};
  return std::exchange(events_, {});
}

std::vector<RecordedFfReply> DeviceRecord::ff_replies() const {
  std::lock_guard guard {lock_};
  return replies_;
}

bool DeviceRecord::destroyed() const {
  std::lock_guard guard {lock_};
  return destroyed_;
}

void DeviceRecord::answer_upload(std::uint32_t request_id, const ff_effect &effect) {
  std::lock_guard guard {lock_};
  uploads_[request_id] = effect;
}

void DeviceRecord::answer_erase(std::uint32_t request_id, std::uint32_t effect_id) {
  std::lock_guard guard {lock_};
  erasures_[request_id] = effect_id;
}

bool DeviceRecord::wait_for(const std::function<bool(const DeviceRecord &)> &condition,
                            std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    // The condition reads through the locking getters, so it runs unlocked; a
    // change between the check and the wait is caught by the short wait.
    std::unique_lock guard {lock_};
    changed_.wait_for(guard, std::chrono::milliseconds {20});
  }
  return true;
}

void DeviceRecord::notify() {
  changed_.notify_all();
}

class RecordedUinputDevice : public UinputDevice {
public:
  RecordedUinputDevice(std::shared_ptr<DeviceRecord> record, std::shared_ptr<RecordingBackend::Log> log):
      record_ {std::move(record)}, log_ {std::move(log)}, name_ {record_->name()} {}

  ~RecordedUinputDevice() override {
    {
      std::lock_guard guard {record_->lock_};
      record_->destroyed_ = true;
      if (record_->own_fd_ >= 0) {
        close(std::exchange(record_->own_fd_, -1));
      }
    }
    log_->line("destroy", name_);
    record_->notify();
  }

  int write_event(unsigned int type, unsigned int code, int value) override {
    {
      std::lock_guard guard {record_->lock_};
      record_->events_.push_back({type, code, value});
    }
    log_->line(name_, type_name(type), code_name(type, code), value);
    record_->notify();
    return 0;
  }

  int fd() const override { return record_->own_fd_; }
  const char *devnode() const override { return record_->devnode(); }
  const char *syspath() const override { return record_->syspath(); }

  int begin_ff_upload(uinput_ff_upload &upload) override {
    std::lock_guard guard {record_->lock_};
    const auto found = record_->uploads_.find(upload.request_id);
    if (found == record_->uploads_.end()) {
      errno = EINVAL;
      return -1;
    }
    upload.effect = found->second;
    std::memset(&upload.old, 0, sizeof upload.old);
    return 0;
  }

  int end_ff_upload(const uinput_ff_upload &upload) override {
    return reply(RecordedFfReply::Kind::upload, upload.request_id, upload.retval);
  }

  int begin_ff_erase(uinput_ff_erase &erase) override {
    std::lock_guard guard {record_->lock_};
    const auto found = record_->erasures_.find(erase.request_id);
    if (found == record_->erasures_.end()) {
      errno = EINVAL;
      return -1;
    }
    erase.effect_id = found->second;
    return 0;
  }

  int end_ff_erase(const uinput_ff_erase &erase) override {
    return reply(RecordedFfReply::Kind::erase, erase.request_id, erase.retval);
  }

private:
  int reply(RecordedFfReply::Kind kind, std::uint32_t request_id, std::int32_t retval) {
    {
      std::lock_guard guard {record_->lock_};
      record_->replies_.push_back({kind, request_id, retval});
    }
    record_->notify();
    return 0;
  }

  std::shared_ptr<DeviceRecord> record_;
  std::shared_ptr<RecordingBackend::Log> log_;
  std::string name_;
};

RecordingBackend::RecordingBackend(RecordingOptions options):
    options_ {std::move(options)}, log_ {std::make_shared<Log>()} {
  if (!options_.log_path.empty()) {
    log_->file = std::fopen(options_.log_path.c_str(), "ae");
    if (!log_->file) {
      std::fprintf(stderr, "Unable to open the input record %s: %s\n", options_.log_path.c_str(), std::strerror(errno));
    }
  }
}

RecordingBackend::~RecordingBackend() = default;

int RecordingBackend::create(const libevdev *description, std::unique_ptr<UinputDevice> &device) {
  const std::string name = libevdev_get_name(const_cast<libevdev *>(description));
  std::shared_ptr<DeviceRecord> record;
  {
    std::lock_guard guard {lock_};
    if (const auto failure = failures_.find(name); failure != failures_.end()) {
      return -failure->second;
    }
    const int index = static_cast<int>(devices_.size());
    std::string syspath;
    if (!options_.sysfs_root.empty()) {
      syspath = options_.sysfs_root + "/input" + std::to_string(index);
      mkdir(syspath.c_str(), 0755);
    }
    record = std::make_shared<DeviceRecord>(description, index, std::move(syspath));
    devices_.push_back(record);
  }
  log_->line("create", name);
  device = std::make_unique<RecordedUinputDevice>(record, log_);
  return 0;
}

void RecordingBackend::fail_create(const std::string &name, int error) {
  std::lock_guard guard {lock_};
  failures_[name] = error;
}

std::vector<std::shared_ptr<DeviceRecord>> RecordingBackend::devices() const {
  std::lock_guard guard {lock_};
  return devices_;
}

std::shared_ptr<DeviceRecord> RecordingBackend::device(const std::string &name) const {
  std::lock_guard guard {lock_};
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if ((*it)->name() == name) {
      return *it;
    }
  }
  return nullptr;
}

}  // namespace vinput
