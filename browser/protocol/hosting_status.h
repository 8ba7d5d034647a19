#pragma once
// The gateway's reports of its HTTPS hosting state to the host.

#include "common/context.h"

#include <string>

namespace quillmere {

  struct hostingStatus {
    std::string State;  // "detecting", "enrolling", "starting", "retrying", "ready" or "error"
    std::string Origin;
    std::string Message;
    std::string ExpiresAt;  // RFC 3339
    std::string RetryAt;  // RFC 3339

    // Keys in order; empty origin and times are left out, the message never.
    std::string json() const;
  };

  // One "https_status" record on a fresh bridge connection; every failure is
  // dropped without a trace, the reply is read and ignored.
  void reportHostingStatus(const context_ptr &ctx, const std::string &bridge, const std::string &instance,
                           const std::string &status_token, const hostingStatus &status);

}  // namespace quillmere
