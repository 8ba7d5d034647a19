#include "device_access_warning.h"

#include "foundation/logging.h"

#include <mutex>
#include <set>
#include <string>

namespace platf {

  void warn_device_access(std::string_view node, std::string_view error) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> warned;
    {
      std::lock_guard lock {mutex};
      if (!warned.emplace(node).second) {
        return;
      }
    }
    BOOST_LOG(warning_log) << "Cannot create virtual input devices through " << node << ": " << error
                           << "; see the section \"Input devices\" of README.md";
  }

}  // namespace platf
