// "/files": one transfer-protocol request of a signed-in browser, checked
// here and answered by the host's transfer service over the bridge.
#include "common/json_members.h"
#include "common/json_text.h"
#include "common/text.h"
#include "main/host_relay.h"
#include "main/routes.h"

#include <array>
#include <set>

namespace quillmere {

  namespace {
    constexpr std::size_t chunk_limit = 1048576;
    constexpr std::size_t metadata_limit = 4096;
    constexpr std::size_t command_limit = 2105344;
    constexpr std::size_t reply_limit = 1056768;
    constexpr std::uint64_t largest_offset = 9007199254740991ull;  // 2^53 - 1
    constexpr auto transfer_budget = std::chrono::seconds(125);

    const std::array<std::string_view, 10> actions {"capabilities", "browse", "create", "status", "chunk",
                                                   "complete", "cancel", "download", "read", "release"};

    bool takes_no_identity(std::string_view action) {
      return action == "capabilities" || action == "browse" || action == "create" || action == "download";
    }

    std::optional<std::uint64_t> parse_offset(std::string_view text) {
      if (text.empty() || text.size() > 16) {
        return std::nullopt;
      }
      std::uint64_t value = 0;
      for (char c : text) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (value > largest_offset) {
        return std::nullopt;
      }
      return value;
    }

    struct transfer_query {
      std::string action;
      std::string id;
      std::uint64_t offset = 0;
    };

    struct checked_query {
      std::optional<transfer_query> query;
      const char *refusal = nullptr;
    };

    checked_query check_query(std::string_view raw) {
      auto pairs = parse_query(raw);
      auto action_values = query_values(pairs, "action");
      if (action_values.size() != 1 ||
          std::find(actions.begin(), actions.end(), action_values.front()) == actions.end()) {
        return {std::nullopt, "Unsupported transfer operation"};
      }
      std::set<std::string> seen;
      for (const auto &[key, value] : pairs) {
        if ((key != "action" && key != "id" && key != "offset") || !seen.insert(key).second) {
          return {std::nullopt, "Invalid transfer query"};
        }
      }
      transfer_query query;
      query.action = action_values.front();
      auto ids = query_values(pairs, "id");
      if (!ids.empty()) {
        query.id = ids.front();
      }
      if (takes_no_identity(query.action)) {
        if (!query.id.empty()) {
          return {std::nullopt, "Unexpected transfer identity"};
        }
      }
      else if (!is_lower_hex(query.id, 32)) {
        return {std::nullopt, "Invalid transfer identity"};
      }
      auto offsets = query_values(pairs, "offset");
      if (!offsets.empty()) {
        auto offset = parse_offset(offsets.front());
        if (!offset) {
          return {std::nullopt, "Invalid transfer offset"};
        }
        query.offset = *offset;
      }
      return {query, nullptr};
    }

    struct host_transfer_reply {
      bool ok = false;
      long long code = 0;
      std::string error;
      std::optional<nlohmann::json> result;
    };

    std::optional<host_transfer_reply> decode_reply(std::string_view text) {
      auto value = parse_json(text);
      if (!value || !value->is_object()) {
        return std::nullopt;
      }
      host_transfer_reply reply;
      auto failure = json_members({}, json_members::unknown_members::ignored)
                       .value("result", reply.result)
                       .flag("ok", reply.ok)
                       .integer("code", reply.code)
                       .text("error", reply.error)
                       .read(*value);
      if (failure) {
        return std::nullopt;
      }
      if (reply.code < 200 || reply.code > 599 || reply.ok != (reply.code == 200)) {
        return std::nullopt;
      }
      return reply;
    }

    void relay_files(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, const transfer_query &query, const std::string &token,
                     const std::string &body) {
      bool chunk = query.action == "chunk";
      nlohmann::json command;
      command["action"] = query.action;
      if (chunk) {
        if (body.empty()) {
          reply_error(*exchange, 400, "Empty transfer chunk");
          return;
        }
        command["data"] = hex_lower(body);
      }
      else {
        auto payload = parse_json(body);
        if (!payload || !payload->is_object()) {
          reply_error(*exchange, 400, "Invalid transfer metadata");
          return;
        }
        command["payload"] = std::move(*payload);
      }
      command["id"] = query.id;
      command["offset"] = query.offset;
      command["op"] = "files";
      command["token"] = token;
      const auto encoded = compact(command);

      host_call call;
      call.ctx = context::with_timeout(exchange->ctx, transfer_budget);
      call.deadline = transfer_budget;
      // A browser that goes away, or the budget running out, ends the exchange at once.
      call.close_when_done = true;
      call.record_limit = command_limit;
      call.reply_limit = reply_limit;
      call.unavailable = "Host transfer service unavailable";
      call.not_sent = call.not_answered = "Transfer outcome unconfirmed; retry the same request";
      auto answer = call_host(*g, *exchange, call, encoded);
      if (!answer) {
        return;
      }
      auto reply = decode_reply(*answer);
      if (!reply) {
        reply_error(*exchange, 502, "Invalid Host transfer response");
        return;
      }
      if (reply->code == 401) {
        g->signins.forget(token);  // the host ended this sign-in
      }
      std::string result;
      if (reply->result) {
        result = compact(*reply->result);
      }
      else {
        nlohmann::ordered_json refusal;
        refusal["error"] = reply->error;
        refusal["status"] = false;
        result = compact(refusal);
      }
      exchange->reply(static_cast<int>(reply->code), {{"Content-Type", "application/json"}}, std::move(result));
    }
  }  // namespace

  void files(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange) {
    if (!admit_same_origin_post(*g, *exchange)) {
      return;
    }
    // Only a token the host granted takes a slot; the host still judges it.
    auto token = exchange->header("X-Quillmere-Session");
    if (!is_lower_hex(token, 64) || !g->signins.known(token)) {
      reply_error(*exchange, 401, "Sign in again");
      return;
    }
    auto checked = check_query(exchange->query);
    if (!checked.query) {
      reply_error(*exchange, 400, checked.refusal);
      return;
    }
    auto expected_type = checked.query->action == "chunk" ? "application/octet-stream" : "application/json";
    if (exchange->header("Content-Type") != expected_type) {
      reply_error(*exchange, 415, "Invalid transfer content type");
      return;
    }
    const bool chunk = checked.query->action == "chunk";
    admit_whole_request(g, exchange, chunk ? chunk_limit : metadata_limit, g->fileRequests, "Transfer request is too large",
                        "Browser transfers are busy; retry later",
                        [g, exchange, query = *checked.query, token](const std::string &body) { relay_files(g, exchange, query, token, body); });
  }

}  // namespace quillmere
