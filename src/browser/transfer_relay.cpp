#include "browser/transfer_relay.h"

#include "browser/bridge_records.h"
#include "browser/control_operations.h"
#include "foundation/crypto_digest.h"
#include "foundation/hex_text.h"
#include "foundation/json_text.h"
#include "transfer/transfer_service.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace browser {

  namespace {
    using nlohmann::json;

    // 26 characters; naming the derivation and its version.
    constexpr std::string_view owner_label = "veltrane browser owner v01";
    static_assert(owner_label.size() == 26);

    constexpr std::uint64_t offset_limit = 9'007'199'254'740'991;  // 2^53 - 1
    constexpr std::size_t metadata_limit = 4096;
    constexpr std::size_t browse_path_limit = 1024;
    constexpr std::size_t chunk_text_limit = 2'097'152;
    constexpr std::size_t answer_limit = 1'048'576;
    constexpr const char *read_chunk_size_text = "262144";

    constexpr std::array<std::string_view, 4> create_members {"request_id", "name", "bytes", "sha256"};
    constexpr std::array<std::string_view, 4> download_members {"request_id", "path", "version", "session_id"};

    bool is_lower_hex(std::string_view text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    std::uint64_t read_offset(const json &record) {
      const auto &offset = record.at("offset");
      if (!offset.is_number_integer() || (!offset.is_number_unsigned() && offset.get<std::int64_t>() < 0) ||
          offset.get<std::uint64_t>() > offset_limit) {
        throw std::invalid_argument("Invalid transfer offset");
      }
      return offset.get<std::uint64_t>();
    }

    template <std::size_t N>
    std::string read_metadata(const json &record, const std::array<std::string_view, N> &allowed) {
      const auto &payload = record.at("payload");
      if (!payload.is_object()) {
        throw std::invalid_argument("Invalid transfer metadata");
      }
      auto text = compact_text(payload);
      if (text.size() > metadata_limit) {
        throw std::invalid_argument("Invalid transfer metadata");
      }
      for (const auto &member : payload.items()) {
        if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
          throw std::invalid_argument("Unsupported transfer metadata");
        }
      }
      return text;
    }

    std::string read_chunk(const json &record) {
      const auto &data = record.at("data");
      if (!data.is_string()) {
        throw std::invalid_argument("Invalid transfer chunk");
      }
      const auto &text = data.get_ref<const std::string &>();
      if (text.size() < 2 || text.size() > chunk_text_limit || text.size() % 2 != 0 || !is_lower_hex(text)) {
        throw std::invalid_argument("Invalid transfer chunk");
      }
      return util::hex_to_bytes(text);
    }

    void check_transfer_id(const std::string &id) {
      if (id.size() != 32 || !is_lower_hex(id)) {
        throw std::invalid_argument("Invalid transfer session");
      }
    }

    json reply_for(int code, const char *error) {
      return {{"ok", false}, {"code", code}, {"error", error}};
    }

    const json &unavailable_reply() {
      static const json reply = reply_for(502, "Transfer response unavailable; retry the same request");
      return reply;
    }
  }  // namespace

  files::request parse_transfer_request(const json &record) {
    files::request request;
    request.action = record.at("action").get<std::string>();
    request.id = record.value("id", std::string {});
    request.offset = read_offset(record);
    request.download = files::is_download_action(request.action);
    const auto &action = request.action;
    bool named = false;
    if (action == "create") {
      request.body = read_metadata(record, create_members);
    }
    else if (action == "download") {
      request.body = read_metadata(record, download_members);
    }
    else if (action == "browse") {
      request.id = record.at("payload").at("path").get<std::string>();
      if (request.id.size() > browse_path_limit) {
        throw std::invalid_argument("Browse path too long");
      }
    }
    else if (action == "chunk") {
      request.body = read_chunk(record);
      named = true;
    }
    else if (action == "read") {
      request.body = read_chunk_size_text;
      named = true;
    }
    else if (action == "status" || action == "complete" || action == "cancel" || action == "release") {
      named = true;
    }
    else if (action != "capabilities") {
      throw std::invalid_argument("Unsupported transfer operation");
    }
    if (named) {
      check_transfer_id(request.id);
    }
    return request;
  }

  std::string transfer_owner_key(const login &signin) {
    const json parts = json::array({owner_label, signin.account, signin.password_hash});
    const auto digest = crypto::sha256_digest(compact_text(parts));
    return "browser:" + util::bytes_to_upper_hex(std::string_view {reinterpret_cast<const char *>(digest.data()), digest.size()});
  }

  namespace {
    void relay_transfer(int socket, const json &record, const std::string &owner, std::chrono::steady_clock::time_point started) {
      files::request request;
      try {
        request = parse_transfer_request(record);
      }
      catch (const std::exception &) {
        write_record(socket, invalid_transfer_reply());
        return;
      }
      // The callback holds the only reference, so a service that drops it
      // unanswered breaks the promise and the worker sees that.
      auto promise = std::make_shared<std::promise<transfer_answer>>();
      auto answer = promise->get_future();
      submit_transfer_request(owner, std::move(request), [promise](int status, json result) {
        try {
          promise->set_value({status, std::move(result)});
        }
        catch (const std::future_error &) {
        }
      });
      promise.reset();
      transfer_worker(socket, std::move(answer), started);
    }
  }  // namespace

  json invalid_transfer_reply() {
    return reply_for(400, "Invalid transfer request");
  }

  void admit_transfer(control_state &state, worker_list &transfer_workers, bridge_socket &socket, const json &record) {
    const auto started = std::chrono::steady_clock::now();
    const login *signin = find_valid_login(state, record.value("token", std::string {}), started);
    if (!signin) {
      write_record(socket.native_handle(), reply_for(401, "Sign in again"));
      return;
    }
    // Finished workers the loop has not joined yet still count.
    if (transfer_workers.size() >= transfer_worker_limit) {
      write_record(socket.native_handle(), reply_for(429, "Browser transfers are busy"));
      return;
    }
    start_worker(transfer_workers, std::move(socket), [record, owner = transfer_owner_key(*signin), started](bridge_socket &connection) {
      relay_transfer(connection.native_handle(), record, owner, started);
    });
  }

  void transfer_worker(int socket, std::future<transfer_answer> answer, std::chrono::steady_clock::time_point started) {
    json reply;
    if (answer.wait_until(started + transfer_answer_wait) != std::future_status::ready) {
      reply = reply_for(504, "Transfer outcome is unconfirmed; retry the same request");
    }
    else {
      try {
        auto [status, result] = answer.get();
        if (json_text(result).size() > answer_limit) {
          reply = unavailable_reply();
        }
        else {
          reply = {{"ok", status == 200}, {"code", status}, {"result", std::move(result)}};
        }
      }
      catch (const std::exception &) {
        // A dropped request, or an answer that cannot be written.
        reply = unavailable_reply();
      }
    }
    try {
      write_record(socket, reply);
    }
    catch (const std::exception &) {
      try {
        write_record(socket, unavailable_reply());
      }
      catch (const std::exception &) {
      }
    }
  }

}  // namespace browser
