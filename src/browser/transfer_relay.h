#pragma once
// Browser file transfers: a "files" record of a signed-in browser becomes a
// transfer request for the host's transfer service, filed under an owner
// key derived from the account, and the service's answer goes back on the
// same connection from a worker thread. At most two run at a time.

#include "browser/bridge_worker.h"
#include "browser/control_state.h"
#include "transfer/transfer_request.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace browser {

  inline constexpr std::size_t transfer_worker_limit = 2;
  inline constexpr std::chrono::seconds transfer_answer_wait {120};

  // Throws std::invalid_argument (or the JSON library's errors) for a record
  // the relay does not pass on.
  files::request parse_transfer_request(const nlohmann::json &record);

  // "browser:" and 64 uppercase hex digits of SHA-256 over a fixed label, the
  // account name and its password hash. Stored with every transfer: it must
  // never change, or earlier transfers can no longer be reached.
  std::string transfer_owner_key(const login &signin);

  using transfer_answer = std::pair<int, nlohmann::json>;

  // {"ok": false, "code": 400, "error": "Invalid transfer request"}
  nlohmann::json invalid_transfer_reply();

  // On the accept thread: refuses (401, 429) on the socket itself, or hands
  // the socket and the record to a new worker, which reads the request out
  // of the record (a chunk is megabytes of hex), answering one that does not
  // parse with invalid_transfer_reply(), and relays it to the transfer service.
  void admit_transfer(control_state &state, worker_list &transfer_workers, bridge_socket &socket, const nlohmann::json &record);

  // Writes exactly one reply for the answer, waiting until `started` + 120 s.
  void transfer_worker(int socket, std::future<transfer_answer> answer, std::chrono::steady_clock::time_point started);

}  // namespace browser
