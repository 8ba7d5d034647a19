#include "platform/linux/config_directory.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

  // A private HOME with no configuration variables set; each test runs in its
  // own process, so changing the environment touches no other test.
  class ConfigDirectory: public ::testing::Test {
  protected:
    void SetUp() override {
      ::setenv("HOME", home_.c_str(), 1);
      for (auto name : {"CONFIGURATION_DIRECTORY", "XDG_CONFIG_HOME", "VELTRANE_MIGRATE_CONFIG"}) {
        ::unsetenv(name);
      }
    }

    fs::path resolve() {
      out_.str({});
      err_.str({});
      return platf::resolve_config_directory(out_, err_);
    }

    fs::path old_dir() const { return home_ / ".config" / "veltrane"; }

    void make_old_config() {
      fs::create_directories(old_dir() / "credentials");
      std::ofstream {old_dir() / "veltrane.conf"} << "port = 48000\n";
      std::ofstream {old_dir() / "credentials" / "cakey.pem"} << "key";
      fs::create_symlink("veltrane.conf", old_dir() / "link.conf");
    }

    static std::string quoted(const fs::path &p) { return "\"" + p.string() + "\""; }

    test_support::temp_directory home_dir_ {"veltrane-home"};
    const fs::path home_ = home_dir_.path();
    std::ostringstream out_, err_;
  };

  TEST_F(ConfigDirectory, ResolvesFromTheEnvironmentInOrder) {
    EXPECT_EQ(resolve(), old_dir());

    ::setenv("XDG_CONFIG_HOME", "/srv/xdg", 1);
    EXPECT_EQ(resolve(), fs::path {"/srv/xdg/veltrane"});

    ::setenv("CONFIGURATION_DIRECTORY", "", 1);  // empty: falls through
    EXPECT_EQ(resolve(), fs::path {"/srv/xdg/veltrane"});

    ::setenv("CONFIGURATION_DIRECTORY", "/etc/conf", 1);
    EXPECT_EQ(resolve(), fs::path {"/etc/conf/veltrane"});
  }

  TEST_F(ConfigDirectory, NothingMovesWithoutTheMigrationRequest) {
    make_old_config();
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    EXPECT_EQ(resolve(), home_ / "xdg" / "veltrane");
    EXPECT_TRUE(fs::exists(old_dir() / "veltrane.conf"));
    EXPECT_FALSE(fs::exists(home_ / "xdg"));
  }

  TEST_F(ConfigDirectory, MigrationIsSilentWhenTheNewPlaceIsTheOldOne) {
    make_old_config();
    ::setenv("VELTRANE_MIGRATE_CONFIG", "1", 1);
    EXPECT_EQ(resolve(), old_dir());  // only HOME: no migration at all
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    EXPECT_EQ(resolve(), old_dir());
    EXPECT_EQ(out_.str() + err_.str(), "");
    EXPECT_TRUE(fs::exists(old_dir() / "veltrane.conf"));
  }

  TEST_F(ConfigDirectory, MigrationMovesTheOldDirectory) {
    make_old_config();
    auto new_dir = home_ / "xdg" / "veltrane";
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    ::setenv("VELTRANE_MIGRATE_CONFIG", "1", 1);

    EXPECT_EQ(resolve(), new_dir);
    EXPECT_EQ(out_.str(), "Migrating config from " + quoted(old_dir()) + " to " + quoted(new_dir) + "\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_FALSE(fs::exists(old_dir()));
    std::ifstream conf {new_dir / "veltrane.conf"};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(conf), {}), "port = 48000\n");
    EXPECT_TRUE(fs::exists(new_dir / "credentials" / "cakey.pem"));
    EXPECT_TRUE(fs::is_symlink(new_dir / "link.conf"));
    EXPECT_EQ(fs::read_symlink(new_dir / "link.conf"), fs::path {"veltrane.conf"});
  }

  TEST_F(ConfigDirectory, BothDirectoriesPresentMovesNothing) {
    make_old_config();
    auto new_dir = home_ / "xdg" / "veltrane";
    fs::create_directories(new_dir);
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    ::setenv("VELTRANE_MIGRATE_CONFIG", "1", 1);

    EXPECT_EQ(resolve(), new_dir);
    EXPECT_EQ(err_.str(), "Config exists in both " + quoted(old_dir()) + " and " + quoted(new_dir) + ". Using " +
                            quoted(new_dir) + " for config\nIt is recommended to remove " + quoted(old_dir()) + "\n");
    EXPECT_TRUE(fs::exists(old_dir() / "veltrane.conf"));
    EXPECT_FALSE(fs::exists(new_dir / "veltrane.conf"));
  }

  TEST_F(ConfigDirectory, FailedCopyKeepsTheOldDirectoryInUseAndIntact) {
    make_old_config();
    // A FIFO is no file a directory copy can reproduce.
    ASSERT_EQ(::mkfifo((old_dir() / "pipe").c_str(), 0600), 0);
    auto new_dir = home_ / "xdg" / "veltrane";
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    ::setenv("VELTRANE_MIGRATE_CONFIG", "1", 1);

    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(resolve(), old_dir());
      EXPECT_EQ(err_.str().rfind("Migration failed: ", 0), 0u) << err_.str();
      EXPECT_TRUE(fs::exists(old_dir() / "veltrane.conf"));
      // A partial copy never becomes the configuration directory of a later start.
      EXPECT_FALSE(fs::exists(new_dir));
    }
  }

  TEST_F(ConfigDirectory, MigrationRefusesDirectoriesInsideOneAnother) {
    make_old_config();
    fs::create_directories(home_ / "elsewhere");
    fs::create_directory_symlink(old_dir(), home_ / "elsewhere" / "alias");
    ::setenv("VELTRANE_MIGRATE_CONFIG", "1", 1);

    // Directly below the old directory, and below it through a symbolic link.
    for (auto xdg : {old_dir(), home_ / "elsewhere" / "alias"}) {
      ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
      EXPECT_EQ(resolve(), old_dir()) << xdg;
      EXPECT_EQ(err_.str().rfind("Migration failed: ", 0), 0u) << err_.str();
      EXPECT_NE(err_.str().find("lie inside one another"), std::string::npos) << err_.str();
      EXPECT_TRUE(fs::exists(old_dir() / "veltrane.conf"));
      EXPECT_TRUE(fs::exists(old_dir() / "credentials" / "cakey.pem"));
      EXPECT_FALSE(fs::exists(xdg / "veltrane"));
    }
  }

  TEST_F(ConfigDirectory, ResolvedOncePerProcess) {
    // The settings defaults may already have resolved it during static
    // initialisation (whenever the linker pulls them in), so only the
    // unchanged answer after a change of the environment is checked.
    ::setenv("CONFIGURATION_DIRECTORY", "/first", 1);
    auto first = platf::config_directory();
    ::setenv("CONFIGURATION_DIRECTORY", "/second", 1);
    EXPECT_EQ(platf::config_directory(), first);
    EXPECT_NE(first, fs::path {"/second/veltrane"});
  }

}  // namespace
