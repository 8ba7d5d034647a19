#pragma once
// Small shell scripts in temporary directories, and environment variables set
// for the length of one test.

#include "support/temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

  // An executable "/bin/sh" script `name` in `dir` running `body`.
  inline std::filesystem::path write_script(const temp_directory &dir, const std::string &name, const std::string &body) {
    auto file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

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
