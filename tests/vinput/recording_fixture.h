#pragma once
// Puts the device classes on a recording backend for one test, with a
// directory standing in for sysfs, and back on libevdev afterwards.

#include "support/temp_directory.h"
#include "vinput/device_definition.h"
#include "vinput/recording_backend.h"
#include "vinput/result.h"

#include <gtest/gtest.h>
#include <libevdev/libevdev.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vinput_test {

using vinput::RecordedEvent;

inline RecordedEvent report() {
  return {EV_SYN, SYN_REPORT, 0};
}

class RecordingTest : public ::testing::Test {
protected:
  void SetUp() override {
    backend = std::make_shared<vinput::RecordingBackend>(vinput::RecordingOptions {"", sysfs.path().string()});
    vinput::set_uinput_backend(backend);
  }
  void TearDown() override { vinput::set_uinput_backend(nullptr); }

  template <class Device>
  static Device made(vinput::Result<Device> result) {
    if (result.index() == 1) {
      ADD_FAILURE() << "create failed: " << std::get<1>(result);
    }
    return std::get<0>(std::move(result));
  }

  std::shared_ptr<vinput::DeviceRecord> record(const std::string &name) {
    auto found = backend->device(name);
    EXPECT_TRUE(found) << name;
    return found;
  }

  test_support::temp_directory sysfs {"vinput-sysfs"};
  std::shared_ptr<vinput::RecordingBackend> backend;
};

inline vinput::DeviceDefinition definition(const std::string &name) {
  return {name, 0x1234, 0x5678, 0x0111, "", ""};
}

// Threads of this process, for checking that a failed create left none.
inline int thread_count() {
  int count = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks)) {
      count += entry->d_name[0] != '.';
    }
    closedir(tasks);
  }
  return count;
}

}  // namespace vinput_test
