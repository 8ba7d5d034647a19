#pragma once
// Temporary directories with small shell scripts, and environment variables
// set for the length of one test.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace test_support {

  class scratch_dir {
  public:
    scratch_dir() {
      static int counter = 0;
      path_ = std::filesystem::temp_directory_path() /
              ("veltrane-platform-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      std::filesystem::create_directories(path_);
    }
    ~scratch_dir() {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

    std::filesystem::path script(const std::string &name, const std::string &body) const {
      auto file = path_ / name;
      std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
      return file;
    }

  private:
    std::filesystem::path path_;
  };

  class scoped_env {
  public:
    scoped_env(const char *name, const std::optional<std::string> &value): name_(name) {
      if (const char *old = std::getenv(name)) {
        old_ = old;
      }
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~scoped_env() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
  };

  inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

}  // namespace test_support
