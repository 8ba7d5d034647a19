#pragma once
// A fresh directory under the temporary directory, removed with everything in it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class scratch_directory {
public:
  scratch_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
    }
  }
  ~scratch_directory() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  scratch_directory(const scratch_directory &) = delete;
  scratch_directory &operator=(const scratch_directory &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

  static std::string read(const std::string &file) {
    std::ifstream in {file, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static void write(const std::string &file, const std::string &text) {
    std::ofstream {file, std::ios::binary} << text;
  }

  static unsigned mode_of(const std::string &file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

private:
  std::filesystem::path path_;
};
