#pragma once
// The VM routes' answers that rest on the VM registry: while its file
// cannot be read no VM id names a domain, and every such route gives the
// registry's own failure text instead of a guess.

#include "confighttp/web_exchange.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace confighttp {

  // While the registry cannot be read: answers {"status": false, "error":
  // its failure} with `members` beside them, and true. Otherwise false and
  // nothing answered.
  bool reply_unreadable_registry(const response_ptr &response, nlohmann::json members = nlohmann::json::object());

  // The domain that VM `id` names in the registry. Without one the reply is
  // made: the registry's failure, else "VM not found: id N".
  std::optional<std::string> registered_domain_or_reply(const response_ptr &response, std::int32_t id);

}  // namespace confighttp
