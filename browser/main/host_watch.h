#pragma once
// The watch of the owning host: one health check a second; three failures
// in a row mean the host is gone and the gateway stops.

#include "main/gateway.h"

#include <functional>
#include <string>

namespace quillmere {

  // One check: the reply's "ok" is true and its "instance" is ours.
  bool host_answers(const gateway &g, const context_ptr &ctx, const std::string &instance);

  void watchHost(const gateway &g, const context_ptr &run, const std::string &instance, const std::function<void()> &stop);

}  // namespace quillmere
