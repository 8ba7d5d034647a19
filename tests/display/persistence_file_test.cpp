#include "display/persistence_file.h"

#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <fstream>

using display_device::persistence_file;

TEST(DisplayPersistenceFile, StoresLoadsAndClears) {
  const test_support::temp_directory dir {"display-persistence"};
  const persistence_file file {dir / "display_device.state"};
  EXPECT_FALSE(file.load()) << "no file, no state";
  EXPECT_TRUE(file.clear()) << "clearing what is not there succeeds";

  ASSERT_TRUE(file.store(R"({"long":"first state"})"));
  ASSERT_TRUE(file.store("{}"));
  EXPECT_EQ(file.load(), std::optional<std::string> {"{}"});

  ASSERT_TRUE(file.clear());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(DisplayPersistenceFile, ReplacingNeverRewritesTheOldFileInPlace) {
  const test_support::temp_directory dir {"display-persistence"};
  const persistence_file file {dir / "display_device.state"};
  ASSERT_TRUE(file.store("old state"));
  std::ifstream reader_of_old {file.path()};  // a reader that opened the file before the replace

  ASSERT_TRUE(file.store("new state, longer than the old one"));
  const std::string seen {std::istreambuf_iterator<char>(reader_of_old), {}};
  EXPECT_EQ(seen, "old state") << "a replace must not truncate and rewrite the file a reader holds";
  EXPECT_EQ(file.load(), std::optional<std::string> {"new state, longer than the old one"});
}

TEST(DisplayPersistenceFile, AnUnwritablePlaceIsReportedOnce) {
  log_capture log;
  const persistence_file file {"/nonexistent-directory/display_device.state"};
  EXPECT_FALSE(file.store("state"));
  EXPECT_EQ(log.text(), "Error: Couldn't write the display device state [/nonexistent-directory/display_device.state]\n");
}
