#pragma once
// A uinput backend that keeps what the devices would have sent to the kernel:
// each device's description (read back with libevdev's getters) and every
// event written, optionally appended to a text log. Its descriptor is one end
// of a socketpair: whoever plays the kernel writes struct input_event records
// (force-feedback uploads, erasures, plays, gain) on the other end and answers
// the upload and erase handshakes through the record.

#include "vinput/uinput_backend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vinput {

struct RecordedEvent {
  unsigned int type;
  unsigned int code;
  int value;
  bool operator==(const RecordedEvent &) const = default;
};

// A force-feedback handshake the device finished.
struct RecordedFfReply {
  enum class Kind { upload, erase } kind;
  std::uint32_t request_id;
  std::int32_t retval;
  bool operator==(const RecordedFfReply &) const = default;
};

// Everything one created device did; it outlives the device itself.
class DeviceRecord {
public:
  DeviceRecord(const libevdev *description, int index, std::string syspath);
  ~DeviceRecord();
  DeviceRecord(const DeviceRecord &) = delete;
  DeviceRecord &operator=(const DeviceRecord &) = delete;

  std::string name() const;
  // A copy of the description the device was made from.
  const libevdev *description() const { return description_; }
  const char *devnode() const { return devnode_.c_str(); }
  // Null unless the backend was given a sysfs root; then an empty directory
  // the test may fill.
  const char *syspath() const { return syspath_.empty() ? nullptr : syspath_.c_str(); }
  // The kernel's end of the device's descriptor.
  int peer_fd() const { return peer_fd_; }

  std::vector<RecordedEvent> events() const;
  // Returns the events so far and forgets them.
  std::vector<RecordedEvent> take_events();
  std::vector<RecordedFfReply> ff_replies() const;
  bool destroyed() const;

  // What begin_ff_upload hands out for a request id (the effect the game
  // uploads; the old effect is left zeroed), and which effect an erase names.
  void answer_upload(std::uint32_t request_id, const ff_effect &effect);
  void answer_erase(std::uint32_t request_id, std::uint32_t effect_id);

  // Waits until the condition holds over the record; false after the deadline.
  bool wait_for(const std::function<bool(const DeviceRecord &)> &condition,
                std::chrono::milliseconds deadline = std::chrono::seconds {10}) const;

private:
  friend class RecordedUinputDevice;
  friend class RecordingBackend;
  void notify();

  libevdev *description_ = nullptr;
  std::string devnode_;
  std::string syspath_;
  int own_fd_ = -1;
  int peer_fd_ = -1;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedFfReply> replies_;
  std::map<std::uint32_t, ff_effect> uploads_;
  std::map<std::uint32_t, std::uint32_t> erasures_;
  bool destroyed_ = false;
};

struct RecordingOptions {
  // When set, lines are appended to this file and flushed one by one:
  // "create\t<name>", "<name>\t<type>\t<code>\t<value>" per event (libevdev's
  // names, decimal value), "destroy\t<name>".
  std::string log_path;
  // When set, each device gets an empty directory below it as its syspath.
  std::string sysfs_root;
};

class RecordingBackend : public UinputBackend {
public:
  explicit RecordingBackend(RecordingOptions options = {});
  ~RecordingBackend() override;

  int create(const libevdev *description, std::unique_ptr<UinputDevice> &device) override;

  // Every create of a device with this name fails with -error from now on.
  void fail_create(const std::string &name, int error);

  // Records of every device made so far, in creation order.
  std::vector<std::shared_ptr<DeviceRecord>> devices() const;
  // The latest device of that name, or null.
  std::shared_ptr<DeviceRecord> device(const std::string &name) const;

  // Shared with the devices, which may outlive the backend.
  struct Log;

private:
  RecordingOptions options_;
  std::shared_ptr<Log> log_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<DeviceRecord>> devices_;
  std::map<std::string, int> failures_;
};

}  // namespace vinput
