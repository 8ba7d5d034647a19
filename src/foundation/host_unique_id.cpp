#include "foundation/host_unique_id.h"

#include <mutex>
#include <utility>

namespace {
  std::mutex id_mutex;
  std::string id;
}  // namespace

std::string host_unique_id() {
  std::lock_guard lock(id_mutex);
  return id;
}

void set_host_unique_id(std::string new_id) {
  std::lock_guard lock(id_mutex);
  id = std::move(new_id);
}
