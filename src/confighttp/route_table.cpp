#include "confighttp/route_table.h"
#include "confighttp/access_gate.h"
#include "confighttp/accounts_api.h"
#include "confighttp/apps_api.h"
#include "confighttp/config_api.h"
#include "confighttp/credentials_api.h"
#include "confighttp/pages.h"
#include "confighttp/request_rules.h"
#include "confighttp/status_api.h"
#include "confighttp/system_api.h"

namespace confighttp {

  namespace {
    // Unmatched paths: neither logged nor checked.
    void default_get(response_ptr response, request_ptr request) {
      reply_not_found(response, request);
    }

    void default_other(response_ptr response, request_ptr request) {
      reply_bad_request(response, request, "Bad Request");
    }
  }  // namespace

  std::vector<web_route> web_route_table() {
    // The applications page fetches cover images from the cover host.
    const std::string cover_origin = "https://" + std::string(cover_host) + "/";
    std::vector<web_route> table {
      {"GET", "^/$", page_handler("index.html")},
      {"GET", "^/applist$", getAppList},
      {"GET", "^/pin/?$", page_handler("pin.html")},
      {"GET", "^/apps/?$", page_handler("apps.html", {{"Access-Control-Allow-Origin", cover_origin}})},
      {"GET", "^/clients/?$", page_handler("clients.html")},
      {"GET", "^/config/?$", page_handler("config.html")},
      {"GET", "^/password/?$", page_handler("password.html")},
      {"GET", "^/users/?$", page_handler("users.html")},
      {"GET", "^/welcome/?$", getWelcomePage},
      {"GET", "^/troubleshooting/?$", page_handler("troubleshooting.html")},
      {"GET", "^/vms/?$", page_handler("vms.html", {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                                                    {"Pragma", "no-cache"},
                                                    {"Expires", "0"}})},
      {"POST", "^/api/pin$", savePin},
      {"GET", "^/api/apps$", getApps},
      {"GET", "^/api/logs$", getLogs},
      {"GET", "^/api/readiness$", getReadiness},
      {"POST", "^/api/apps$", saveApp},
      {"GET", "^/api/config$", getConfig},
      {"GET", "^/api/browser/status$", getBrowserStatus},
      {"POST", "^/api/config$", saveConfig},
      {"GET", "^/api/configLocale$", getConfigLocale},
      {"POST", "^/api/restart$", restart},
      {"POST", "^/api/sonobus/open-ui$", openSonobusUi},
      {"POST", "^/api/sonobus/test-mic/start$", startTestMic},
      {"POST", "^/api/sonobus/test-mic/stop$", stopTestMic},
      {"GET", "^/api/sonobus/test-mic$", getTestMic},
      {"POST", "^/api/reset-display-device-persistence$", resetDisplayDevicePersistence},
      {"POST", "^/api/password$", savePassword},
      {"GET", "^/api/auth/users$", getUsers},
      {"POST", "^/api/auth/users$", addUser},
      {"DELETE", "^/api/auth/users/([A-Za-z0-9_.-]+)$", deleteUser},
      {"DELETE", "^/api/apps/([0-9]+)$", deleteApp},
      {"POST", "^/api/clients/unpair-all$", unpairAllClients},
      {"GET", "^/api/clients/list$", getClients},
      {"POST", "^/api/clients/unpair$", unpairClient},
      {"POST", "^/api/apps/close$", closeApp},
      {"GET", "^/api/system/capabilities$", getSystemCapabilities},
      {"POST", "^/api/system/shutdown$", shutdownSystem},
      {"POST", "^/api/covers/upload$", uploadCover},
      {"GET", "^/api/apps/([0-9]+)/cover$", getAppCover},
      // The unescaped dots are part of the routes as published.
      {"GET", "^/images/veltrane.ico$", getFavicon},
      {"GET", "^/images/qlmlogo.ico$", getFavicon},
      {"GET", "^/images/logo-veltrane-45.png$", getLogoImage},
      {"GET", "^/images/qlmlogo\\.svg$", getLogoImage},
      {"GET", "^/assets\\/.+$", getAsset},
    };
    for (auto &route : vm_web_routes()) {
      table.push_back(std::move(route));
    }
    return table;
  }

  void register_web_routes(web_server_t &server) {
    for (auto &route : web_route_table()) {
      auto handler = changes_state(route.method) ? same_origin_only(std::move(route.handler)) : std::move(route.handler);
      server.routes[route.pattern][route.method] = std::move(handler);
    }
    server.default_routes["GET"] = default_get;
    for (const char *method : {"PUT", "PATCH", "POST", "DELETE"}) {
      server.default_routes[method] = default_other;
    }
  }

}  // namespace confighttp
