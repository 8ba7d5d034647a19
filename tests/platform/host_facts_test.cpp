#include "platform/linux/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

  TEST(OsRelease, SupportedDistributionsByIdOrLikeValue) {
    struct row {
      const char *contents;
      bool supported;
      const char *id;
    };
    const row rows[] {
      {"NAME=Pop\nID=pop\nID_LIKE=\"ubuntu debian\"\n", true, "ubuntu debian"},
      {"ID=debian\n", false, "debian"},
      {"ID=\"LinuxMint\"\n", true, "LinuxMint"},
      {"ID=  ubuntu  \n", true, "ubuntu"},
      {"ID=fedora\nID=ubuntu\n", true, "ubuntu"},  // a later line replaces
      {" ID=ubuntu\nID_LIKE=\t\n", false, ""},  // matched from the first character only
      {"ID=\"\"\n", false, ""},
      {"ID=\"\n", false, "\""},  // a lone quote is too short to be a quoted value
      {"ID=arch\nID_LIKE=ubuntu-ish\n", false, "arch"},
      {"", false, ""},
    };
    auto file = fs::temp_directory_path() / ("os-release-" + std::to_string(::getpid()));
    for (const auto &r : rows) {
      std::ofstream {file} << r.contents;
      auto facts = platf::read_os_release(file.string());
      EXPECT_EQ(facts.supported, r.supported) << r.contents;
      EXPECT_EQ(facts.id, r.id) << r.contents;
    }
    fs::remove(file);
  }

  TEST(OsRelease, MissingFileIsNotSupported) {
    auto facts = platf::read_os_release("/nonexistent/os-release");
    EXPECT_FALSE(facts.supported);
    EXPECT_EQ(facts.id, "");
  }

}  // namespace
