#include "services/host_operations.h"

#include "foundation/logging.h"
#include "foundation/network.h"
#include "platform/process.h"

#include <csignal>
#include <cstdlib>

namespace host_operations {

  void open_web_ui(const std::optional<std::string> &path) {
    std::string url = "https://localhost:" + std::to_string(net::offset_port(1));
    if (path) {
      url += *path;
    }
    open_url(url);
  }

  void open_url(const std::string &url) {
    std::vector<std::string> args {url};
    auto opener = platf::find_on_path("xdg-open");
    if (!opener) {
      opener = platf::find_on_path("gio");
      args.insert(args.begin(), "open");
    }
    if (!opener) {
      BOOST_LOG(warning_log) << "Couldn't open url [" << url << "]: System: no opener found (xdg-open/gio).";
      return;
    }

    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
      environment.emplace_back(*entry);
    }
    const char *home = std::getenv("HOME");
    std::error_code ec;
    auto child = platf::spawn_program(*opener, args, environment, home ? home : "", {}, ec, nullptr);
    if (ec) {
      BOOST_LOG(warning_log) << "Couldn't open url [" << url << "]: System: " << ec.message();
      return;
    }
    BOOST_LOG(info_log) << "Opened url [" << url << ']';
    child.detach();
  }

  void restart_host() {
    BOOST_LOG(warning_log) << "This build has no restart operation; the host keeps running";
  }

  void quit_host() {
    // The host's interrupt handling runs the ordinary shutdown.
    std::raise(SIGINT);
  }

}  // namespace host_operations
