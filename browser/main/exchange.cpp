#include "main/exchange.h"

namespace quillmere {

  std::string browser_exchange::header(std::string_view name) const {
    // Entries of one name keep the newest in front, so the first one sent is last.
    auto range = headers.equal_range(std::string(name));
    std::string value;
    for (auto it = range.first; it != range.second; ++it) {
      value = it->second;
    }
    return value;
  }

}  // namespace quillmere
