#include "protocol/hosting_status.h"

#include "common/json_text.h"
#include "common/tcp_connection.h"
#include "protocol/records.h"

#include <nlohmann/json.hpp>

namespace quillmere {

  namespace {
    nlohmann::ordered_json status_object(const hostingStatus &status) {
      nlohmann::ordered_json object;
      object["state"] = status.State;
      if (!status.Origin.empty()) {
        object["origin"] = status.Origin;
      }
      object["message"] = status.Message;
      if (!status.ExpiresAt.empty()) {
        object["expires_at"] = status.ExpiresAt;
      }
      if (!status.RetryAt.empty()) {
        object["retry_at"] = status.RetryAt;
      }
      return object;
    }
  }  // namespace

  std::string hostingStatus::json() const {
    return compact(status_object(*this));
  }

  void reportHostingStatus(const context_ptr &ctx, const std::string &bridge, const std::string &instance,
                           const std::string &status_token, const hostingStatus &status) {
    auto connection = tcp_connection::dial(bridge, std::chrono::seconds(1), ctx);
    if (!connection) {
      return;
    }
    auto &bridge_connection = **connection;
    bridge_connection.set_deadline(tcp_connection::clock::now() + std::chrono::seconds(1));
    nlohmann::ordered_json record;
    record["op"] = "https_status";
    record["instance"] = instance;
    record["status_token"] = status_token;
    record["status"] = status_object(status);
    if (!writeRecordLimit(bridge_connection, compact(record), 8192)) {
      (void) readRecord(bridge_connection, 4096);
    }
    bridge_connection.close();
  }

}  // namespace quillmere
