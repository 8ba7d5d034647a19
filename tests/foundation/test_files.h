#pragma once
// Whole-file reads, writes and permission bits for tests that look at files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_files {

  inline std::string read(const std::filesystem::path &file) {
    std::ifstream in {file, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
  }

  inline void write(const std::filesystem::path &file, const std::string &text) {
    std::ofstream {file, std::ios::binary} << text;
  }

  // Permission bits of the entry itself (a symbolic link is not followed); 0 when missing.
  inline unsigned mode_of(const std::filesystem::path &file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

}  // namespace test_files
