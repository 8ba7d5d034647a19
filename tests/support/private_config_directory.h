#pragma once
// Include in exactly one file of a test program. Before any static object of
// the host is built (they resolve the configuration directory once), points
// CONFIGURATION_DIRECTORY, HOME and XDG_CONFIG_HOME into a fresh temporary
// directory that is removed when the program ends.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

  inline std::string &private_root() {
    static std::string root;
    return root;
  }

  // Where platf::config_directory() lies for this program.
  inline std::filesystem::path private_config_directory() {
    return std::filesystem::path {private_root()} / "config" / "veltrane";
  }

  inline std::filesystem::path private_home() {
    return std::filesystem::path {private_root()} / "home";
  }

  // Runs before the host's static objects (priority 65535), after the loggers (101).
  __attribute__((constructor(102))) inline void make_private_config_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-config-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::abort();
    }
    private_root() = pattern;
    std::filesystem::create_directories(private_home());
    ::setenv("CONFIGURATION_DIRECTORY", (std::filesystem::path {pattern} / "config").c_str(), 1);
    ::setenv("HOME", private_home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("VELTRANE_MIGRATE_CONFIG");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(private_root(), ignored);
    });
  }

}  // namespace test_support
