#include "display/persistence_file.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <fstream>

using display_device::persistence_file;

namespace {

  std::filesystem::path fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("display-persistence-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

}  // namespace

TEST(DisplayPersistenceFile, StoresLoadsAndClears) {
  const auto dir = fresh_dir();
  const persistence_file file {dir / "display_device.state"};
  EXPECT_FALSE(file.load()) << "no file, no state";
  EXPECT_TRUE(file.clear()) << "clearing what is not there succeeds";

  ASSERT_TRUE(file.store(R"({"long":"first state"})"));
  ASSERT_TRUE(file.store("{}"));
  EXPECT_EQ(file.load(), std::optional<std::string> {"{}"});

  ASSERT_TRUE(file.clear());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
  std::filesystem::remove_all(dir);
}

TEST(DisplayPersistenceFile, ReplacingNeverRewritesTheOldFileInPlace) {
  const auto dir = fresh_dir();
  const persistence_file file {dir / "display_device.state"};
  ASSERT_TRUE(file.store("old state"));
  std::ifstream reader_of_old {file.path()};  // a reader that opened the file before the replace

  ASSERT_TRUE(file.store("new state, longer than the old one"));
  const std::string seen {std::istreambuf_iterator<char>(reader_of_old), {}};
  EXPECT_EQ(seen, "old state") << "a replace must not truncate and rewrite the file a reader holds";
  EXPECT_EQ(file.load(), std::optional<std::string> {"new state, longer than the old one"});
  std::filesystem::remove_all(dir);
}

TEST(DisplayPersistenceFile, AnUnwritablePlaceIsReportedOnce) {
  test_support::log_capture log;
  const persistence_file file {"/nonexistent-directory/display_device.state"};
  EXPECT_FALSE(file.store("state"));
  const auto records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "Error");
  EXPECT_EQ(records[0].message, "Couldn't write the display device state [/nonexistent-directory/display_device.state]");
}
