#include "foundation/route_guard.h"

#include <algorithm>
#include <iterator>

namespace host_supervision {

  namespace {
    struct allowed_route {
      std::string_view method;
      std::string_view pattern;
    };

    // What the web UI needs to show its first pages, change the settings,
    // set the first password and restart a host that will not come up.
    constexpr allowed_route allowed_while_initializing[] {
      {"GET", "^/$"},
      {"GET", "^/welcome/?$"},
      {"GET", "^/password/?$"},
      {"GET", "^/config/?$"},
      {"GET", "^/troubleshooting/?$"},
      {"GET", "^/api/readiness$"},
      {"GET", "^/api/logs$"},
      {"GET", "^/api/config$"},
      {"GET", "^/api/configLocale$"},
      {"GET", "^/images/veltrane.ico$"},
      {"GET", "^/images/qlmlogo.ico$"},
      {"GET", "^/images/logo-veltrane-45.png$"},
      {"GET", "^/images/qlmlogo\\.svg$"},
      {"GET", "^/assets\\/.+$"},
      {"POST", "^/api/config$"},
      {"POST", "^/api/password$"},
      {"POST", "^/api/restart$"},
    };
  }  // namespace

  bool route_allowed_while_initializing(std::string_view pattern, std::string_view method) {
    return std::any_of(std::begin(allowed_while_initializing), std::end(allowed_while_initializing),
                       [&](const allowed_route &route) { return route.method == method && route.pattern == pattern; });
  }

  bool route_may_run(bool allowed, bool needs_core_ready) {
    if (shutdown_requested()) {
      return false;
    }
    bool ok = allowed && (!needs_core_ready || core_ready());
    return is_application_ready() || ok;
  }

}  // namespace host_supervision
