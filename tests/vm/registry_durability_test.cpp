// The registry file reaches the disk before it replaces the old one, and
// its directory entry after: this executable stands in for fsync and rename
// and records the order in which they are called.

#include "support/vm_environment.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

  std::mutex events_mutex;
  std::vector<std::string> events;

  std::string path_of(int fd) {
    char target[PATH_MAX] {};
    auto length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string {target, static_cast<std::size_t>(length)} : std::string {};
  }

  void record(std::string event) {
    std::lock_guard lock {events_mutex};
    events.push_back(std::move(event));
  }

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  record("fsync " + path_of(fd));
  return real(fd);
}

extern "C" int rename(const char *from, const char *to) {
  static auto real = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(RTLD_NEXT, "rename"));
  record(std::string {"rename "} + from + " -> " + to);
  return real(from, to);
}

namespace {

  TEST(RegistryDurability, FileFlushedBeforeTheRenameAndDirectoryAfter) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    std::filesystem::create_directories(environment.state_dir());
    auto state_dir = std::filesystem::canonical(environment.state_dir()).string();
    auto registry = state_dir + "/vm_ids.json";
    {
      std::lock_guard lock {events_mutex};
      events.clear();
    }
    {
      std::lock_guard lock {manager.mutex};
      manager.domains[0] = "alpha";
      manager.next_id = 1;
      ASSERT_TRUE(manager.save_registry());
    }
    std::lock_guard lock {events_mutex};
    auto find = [&](auto predicate) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (predicate(events[i])) {
          return static_cast<long>(i);
        }
      }
      return -1L;
    };
    auto renamed = find([&](const std::string &e) { return e.rfind("rename ", 0) == 0 && e.ends_with(" -> " + registry); });
    ASSERT_GE(renamed, 0) << testing::PrintToString(events);
    auto temporary = events[static_cast<std::size_t>(renamed)].substr(7, events[static_cast<std::size_t>(renamed)].find(" -> ") - 7);
    auto file_flushed = find([&](const std::string &e) { return e == "fsync " + temporary; });
    auto directory_flushed = find([&](const std::string &e) { return e == "fsync " + state_dir; });
    EXPECT_GE(file_flushed, 0) << testing::PrintToString(events);
    EXPECT_LT(file_flushed, renamed);
    EXPECT_GT(directory_flushed, renamed) << testing::PrintToString(events);
    EXPECT_EQ(environment.registry_text(), "{\n  \"map\": {\n    \"0\": \"alpha\"\n  },\n  \"next_id\": 1\n}");
  }

}  // namespace
