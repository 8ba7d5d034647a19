#include "services/app_image_file.h"

#include "foundation/logging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app_images {

  platf::owned_fd open_image_file(const std::string &path) {
    platf::owned_fd file;
    do {
      file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    } while (!file && errno == EINTR);
    if (!file) {
      BOOST_LOG(warning_log) << "Cannot open cover image [" << path << "]: " << std::strerror(errno);
      return file;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      BOOST_LOG(warning_log) << "Cover image is not a regular file [" << path << ']';
      file.reset();
    }
    return file;
  }

  std::optional<std::string> read_image_file(const std::string &path) {
    auto file = open_image_file(path);
    if (!file) {
      return std::nullopt;
    }
    struct stat status {};
    std::string bytes;
    // The size is checked again while reading: the file may grow meanwhile.
    bool fits = ::fstat(file.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) <= max_image_bytes;
    if (fits) {
      bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    char block[65536];
    while (fits) {
      auto got = ::read(file.get(), block, sizeof block);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        BOOST_LOG(warning_log) << "Cannot read cover image [" << path << "]: " << std::strerror(errno);
        return std::nullopt;
      }
      if (got == 0) {
        return bytes;
      }
      fits = bytes.size() + static_cast<std::size_t>(got) <= max_image_bytes;
      if (fits) {
        bytes.append(block, static_cast<std::size_t>(got));
      }
    }
    BOOST_LOG(warning_log) << "Cover image is larger than 8 MiB [" << path << ']';
    return std::nullopt;
  }

}  // namespace app_images
