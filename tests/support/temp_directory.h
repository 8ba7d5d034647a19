#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

  class temp_directory {
  public:
    explicit temp_directory(const std::string &prefix = "veltrane-test") {
      std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
      if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
      }
      path_ = pattern;
    }
    temp_directory(const temp_directory &) = delete;
    temp_directory &operator=(const temp_directory &) = delete;
    ~temp_directory() {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
  };

}  // namespace test_support
