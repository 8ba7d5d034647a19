/*
 * Creates a directory path from the top down, one mkdir per prefix, and stops at the first
 * failure.
 */
#include "common/private_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillmere {

  error make_directories(const std::string &path, unsigned mode) {
    if (path.empty()) {
      return {};
    }
    std::string partial;
    std::size_t at = 0;
    while (at != std::string::npos) {
      // For "/a/b" the prefixes are "/a" and "/a/b"; searching from at + 1 steps past the leading
      // slash.
      auto next = path.find('/', at + 1);
      partial = path.substr(0, next);
      at = next;
      if (partial.empty() || partial == "/") {
        continue;
      }
      while (::mkdir(partial.c_str(), mode) != 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EEXIST) {
          struct stat status {};
          // stat follows links, so a link to a directory is accepted.
          if (::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            break;
          }
          return system_error("mkdir " + partial, ENOTDIR);
        }
        return system_error("mkdir " + partial, errno);
      }
    }
    return {};
  }

}  // namespace quillmere
