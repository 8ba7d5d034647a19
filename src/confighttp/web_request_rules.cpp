/*
 * Turns a route's pattern text and method into a rule by exact lookup in two constant tables, one
 * for the routes without an origin check, the other for the routes with a body class of their own.
 * The tables are independent, and a route found in neither keeps the defaults: address checked,
 * small JSON body. A pattern changed where the route is registered must be changed here too,
 * character for character, or its entry stops applying without any error.
 */
#include "confighttp/web_request_rules.h"

#include <algorithm>
#include <iterator>

namespace confighttp {

  namespace {
    struct route_key {
      std::string_view method;
      std::string_view pattern;
    };

    // The routes whose callers pass no origin check: what the welcome page
    // needs before any login exists, and the guest agent's routes, whose
    // only credential is their token.
    constexpr route_key unchecked_addresses[] {
      {"GET", "^/welcome/?$"},
      {"GET", "^/api/configLocale$"},
      {"GET", "^/images/veltrane.ico$"},
      {"GET", "^/images/qlmlogo.ico$"},
      {"GET", "^/images/logo-veltrane-45.png$"},
      {"GET", "^/images/qlmlogo\\.svg$"},
      {"GET", "^/assets\\/.+$"},
      {"POST", "^/api/vm/register$"},
      {"POST", "^/api/vm/heartbeat$"},
      {"POST", "^/api/vm/deregister$"},
    };

    struct large_body {
      route_key route;
      web_body body;
    };

    constexpr large_body large_bodies[] {
      {{"POST", "^/api/covers/upload$"}, web_body::cover},
      {{"POST", "^/api/vms/isos/upload$"}, web_body::iso_file},
      {{"POST", "^/api/vms/isos/upload/chunk$"}, web_body::iso_chunk},
    };

    // Compares the pattern as text and never runs it as a regex: the key "^/welcome/?$" equals
    // that spelling, not the path "/welcome/".
    bool same(const route_key &key, std::string_view pattern, std::string_view method) {
      return key.method == method && key.pattern == pattern;
    }
  }  // namespace

  web_request_rule web_request_rule_for(std::string_view pattern, std::string_view method) {
    web_request_rule rule;
    if (pattern.empty()) {
      rule.address_checked = false;
      return rule;
    }
    rule.address_checked = std::none_of(std::begin(unchecked_addresses), std::end(unchecked_addresses),
                                        [&](const route_key &key) { return same(key, pattern, method); });
    auto large = std::find_if(std::begin(large_bodies), std::end(large_bodies),
                              [&](const large_body &entry) { return same(entry.route, pattern, method); });
    if (large != std::end(large_bodies)) {
      rule.body = large->body;
    }
    return rule;
  }

}  // namespace confighttp
