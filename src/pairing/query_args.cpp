#include "pairing/query_args.h"

namespace pairhttp {

  std::optional<std::string> query_value(const httpkit::header_map &query, const std::string &name) {
    auto found = query.find(name);
    if (found == query.end()) {
      return std::nullopt;
    }
    return found->second;
  }

}  // namespace pairhttp
