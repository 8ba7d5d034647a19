#pragma once
// The result of every transfer operation: an HTTP status and one JSON object
// whose "status" is true on success. Refusals carry exactly "status" false
// and the "error" text.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace file_transfer {

  struct transfer_reply {
    int status = 200;
    nlohmann::json body;
  };

  inline transfer_reply error_reply(int status, const std::string &message) {
    return {status, {{"status", false}, {"error", message}}};
  }

  // A request refused, deep inside an operation, for what the client asked:
  // answered with its status, while the stores stay open as they are.
  class transfer_refusal: public std::runtime_error {
  public:
    transfer_refusal(int status, const std::string &message): std::runtime_error(message), status(status) {}
    int status;
  };

  // Seven days of idleness end every session, snapshot and folder journal.
  inline constexpr std::int64_t expiry_seconds = 604800;

  // Whole seconds of the system clock since the Unix epoch.
  std::int64_t now_seconds();

}  // namespace file_transfer
