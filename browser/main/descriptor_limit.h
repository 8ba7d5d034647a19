#pragma once
// The gateway's share of open files: a service manager's usual soft limit
// (1024) is far below what the system lets it have, and every browser
// connection holds a descriptor.

#include <cstddef>

namespace quillmere {

  // Raises the soft limit on open files to the hard one; the soft limit in
  // force afterwards (the old one when raising failed, which is logged).
  std::size_t raise_descriptor_limit();

}  // namespace quillmere
