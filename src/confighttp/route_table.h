#pragma once
// The web UI server's route table as data, and its default routes.

#include "confighttp/web_exchange.h"
#include "confighttp/vm_routes.h"

#include <vector>

namespace confighttp {

  // Every route: pages, images, assets, the JSON API and the VM routes.
  // No two rows match the same path under the same method.
  std::vector<web_route> web_route_table();

  // Puts the table and the default routes into the server; every route
  // that changes state refuses pages of another origin.
  void register_web_routes(web_server_t &server);

}  // namespace confighttp
