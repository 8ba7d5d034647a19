#pragma once
// Which requests the pairing HTTPS server takes over for file transfers, and
// under which identity and limits: decided from the request head alone,
// before any body byte is read, so a refused upload costs no disk or memory.

#include "transfer/transfer_protocol.h"

#include "httpkit/header_map.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pairhttp {

  inline constexpr std::size_t largest_transfer_json_body = 4096;

  struct transfer_request_head {
    std::string method;
    std::string path;  // without the query
    httpkit::header_map query;  // values decoded
    httpkit::header_map headers;
  };

  // What the connection and the host state say about the request.
  struct transfer_environment {
    bool paired_connection = false;  // the connection's own handshake verdict
    std::string certificate_sha256;  // the peer certificate's digest; empty without one
    bool starting_or_stopping = false;
    bool pre_auth = false;  // "enable_https_pair_pre_auth"
    std::function<bool(const std::string &uniqueid, const std::string &token)> bearer_token_valid;
    file_transfer::job_settings settings;
    int max_mb = 0;
  };

  enum class transfer_route {
    not_transfer,  // the framework goes on as for any request
    refused,  // answer `status` with `message`, then close
    capabilities,
    streamed_upload,
    resumable,
  };

  struct transfer_decision {
    transfer_route route = transfer_route::not_transfer;
    int status = 0;
    std::string message;

    // Streamed upload.
    std::string name;
    std::string expected_sha256;

    // Resumable request.
    std::string owner;
    std::string operation;
    std::string identifier;
    bool download_side = false;
    std::uint64_t offset = 0;
    std::string count;  // the "read" chunk size, empty for the default
    // Applies only once a slot was taken (the "read" count check).
    std::optional<std::pair<int, std::string>> refusal_after_slot;

    std::uint64_t declared_length = 0;
  };

  transfer_decision classify_transfer_request(const transfer_request_head &head, const transfer_environment &environment);

  // The body bound of a resumable operation: 4,096 for the JSON ones, one
  // chunk for "chunk", 0 for the rest.
  std::uint64_t resumable_body_bound(const std::string &operation);

  // "/api/clipboard/v1" passes with a POST of exactly one Content-Length of
  // 56 to 1,048,632 and no Transfer-Encoding; otherwise the status of its
  // empty refusal: 413 for a longer (or unrepresentable) length, else 400.
  std::optional<int> clipboard_framing_refusal(const transfer_request_head &head);

}  // namespace pairhttp
