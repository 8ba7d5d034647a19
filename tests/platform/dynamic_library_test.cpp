#include "platform/dynamic_library.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

namespace {

  const std::string fixture_dir = FIXTURE_LIBRARY_DIR;
  const std::string versioned = fixture_dir + "/libloader_fixture_versioned.so";
  const std::string unversioned = fixture_dir + "/libloader_fixture_plain.so";

  int (*fixture_id)() = nullptr;
  int (*fixture_twice)(int) = nullptr;
  int (*missing_one)() = nullptr;
  int stale_target() { return 0; }
  void *missing_two = nullptr;

  int opened_id(platf::library_handle_t handle) {
    fixture_id = nullptr;
    EXPECT_EQ(platf::load_library_symbols(handle, {platf::library_symbol("fixture_id", fixture_id)}, true), 0);
    return fixture_id ? fixture_id() : -1;
  }

}  // namespace

TEST(LibraryLoader, OpensTheFirstNameThatExistsWithoutComplaint) {
  struct case_t {
    std::vector<std::string> names;
    int expected_id;
  };
  const case_t cases[] {
    {{versioned, unversioned}, 1},
    {{fixture_dir + "/libloader_fixture_absent.so.1", unversioned}, 2},
  };
  for (const auto &c : cases) {
    log_capture log;
    auto handle = platf::load_first_library(c.names);
    ASSERT_NE(handle, nullptr) << c.names.front();
    EXPECT_EQ(opened_id(handle), c.expected_id);
    EXPECT_TRUE(log.text().empty());
  }
}

TEST(LibraryLoader, NoLibraryFoundLogsOneLineWithEveryName) {
  log_capture log;
  EXPECT_EQ(platf::load_first_library({"libxcb-absent.so.1", "libxcb-absent.so"}), nullptr);
  EXPECT_EQ(log.text(), "Error: Couldn't find any of the following libraries: [libxcb-absent.so.1, libxcb-absent.so]\n");
}

TEST(LibraryLoader, StrictLookupReportsEveryMissingNameInOrderAndFillsTheRest) {
  auto handle = platf::load_first_library({versioned});
  ASSERT_NE(handle, nullptr);
  missing_one = &stale_target;
  missing_two = &missing_two;

  log_capture log;
  std::vector<platf::library_symbol_t> table {
    platf::library_symbol("fixture_id", fixture_id),
    platf::library_symbol("absent_first", missing_one),
    platf::library_symbol("fixture_twice", fixture_twice),
    platf::library_symbol("absent_second", missing_two),
  };
  EXPECT_EQ(platf::load_library_symbols(handle, table, true), -1);
  EXPECT_EQ(log.text(),
            "Error: Couldn't find function: absent_first\n"
            "Error: Couldn't find function: absent_second\n");
  ASSERT_NE(fixture_id, nullptr);
  ASSERT_NE(fixture_twice, nullptr);
  EXPECT_EQ(fixture_twice(21), 42);
  EXPECT_EQ(missing_one, nullptr);
  EXPECT_EQ(missing_two, nullptr);
}

TEST(LibraryLoader, LenientLookupLeavesMissingNamesEmptySilently) {
  auto handle = platf::load_first_library({versioned});
  ASSERT_NE(handle, nullptr);
  log_capture log;
  EXPECT_EQ(platf::load_library_symbols(handle, {platf::library_symbol("absent_first", missing_one)}, false), 0);
  EXPECT_EQ(missing_one, nullptr);
  EXPECT_TRUE(log.text().empty());
}
