#include "main/descriptor_limit.h"

#include "common/logger.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmere {

  std::size_t raise_descriptor_limit() {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log_line(std::string("Browser descriptor limit unknown: ") + std::strerror(errno));
      return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
      const auto soft = limit.rlim_cur;
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log_line("Browser descriptor limit stays at " + std::to_string(soft) + ": " + std::strerror(errno));
        return static_cast<std::size_t>(soft);
      }
    }
    return static_cast<std::size_t>(limit.rlim_cur);
  }

}  // namespace quillmere
