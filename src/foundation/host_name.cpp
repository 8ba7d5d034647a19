#include "foundation/host_name.h"

#include "foundation/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

  std::string local_host_name() {
    char name[1024] {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
      BOOST_LOG(error_log) << "Failed to get hostname: " << std::strerror(errno);
      return "Quillmere Host";
    }
    return name;
  }

}  // namespace net
