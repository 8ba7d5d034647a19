#include "startup/listener_stand_ins.h"

#include "foundation/config.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"
#include "foundation/route_guard.h"
#include "foundation/supervised_server.h"
#include "startup/http_listener_thread.h"

#include <httpkit/server.h>

namespace {
  using web_ui_server = host_supervision::server<httpkit::Server<httpkit::tls_socket>>;

  template <class Server>
  void listen_on_core_port(Server &server, int offset) {
    server.settings.port = net::offset_port(offset);
    server.settings.bind_address = std::string {net::any_address_text(net::address_family_from_text(config::host.address_family))};
    server.settings.reuse_address = true;
  }

  void wait_for_shutdown() {
    process_mail_hub->get_or_create_event<bool>("shutdown")->wait_value();
  }
}  // namespace

void run_web_ui_listener() {
  web_ui_server web_ui {config::pairing.cert, config::pairing.pkey};
  listen_on_core_port(web_ui, 1);
  host_supervision::guard_routes(web_ui, true);

  http_listener_thread web_ui_thread {web_ui, web_ui.settings.port, "Couldn't start Configuration HTTPS server on port ["};
  wait_for_shutdown();
  web_ui_thread.stop();
}
