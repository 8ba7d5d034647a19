#include "services/open_web_ui.h"

#include "foundation/network.h"
#include "platform/host_actions.h"

void open_web_ui(const std::optional<std::string> &path) {
  auto url = "https://localhost:" + std::to_string(net::offset_port(1));
  if (path) {
    url += *path;
  }
  platf::open_url_in_browser(url);
}
