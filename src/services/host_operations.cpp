#include "services/host_operations.h"

#include "foundation/network.h"
#include "platform/host_actions.h"

namespace host_operations {

  void open_web_ui(const std::optional<std::string> &path) {
    std::string url = "https://localhost:" + std::to_string(net::offset_port(1));
    if (path) {
      url += *path;
    }
    platf::open_url_in_browser(url);
  }

}  // namespace host_operations
