#pragma once
// The watch of the owning host: one health check a second. A host that is
// gone (its bridge refuses, another instance answers, it answers wrongly)
// fails three checks in a row and the gateway stops. A host whose process
// still runs but that does not answer in time (paused, swapping, swamped)
// is waited for: its checks count only once that process has ended.

#include "main/gateway.h"

#include <functional>
#include <string>

namespace quillmere {

  enum class host_check {
    answered,  // "ok" is true and "instance" is ours
    unanswered,  // the dial or the exchange ran out of time
    failed,  // anything else: refused, closed, malformed, another instance
  };

  host_check check_host(const gateway &g, const context_ptr &ctx, const std::string &instance);

  // True while the process that started this one runs. The host starts the
  // gateway as its child; once the host has ended, the gateway is another's.
  std::function<bool()> starter_watch();

  void watchHost(const gateway &g, const context_ptr &run, const std::string &instance, const std::function<bool()> &starter_runs,
                 const std::function<void()> &stop);

}  // namespace quillmere
