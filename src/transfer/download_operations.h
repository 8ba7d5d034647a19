#pragma once
// The download side of transfer protocol 2: "browse" and "manifest" list the
// download root, "download" prepares (or finds again) a verified snapshot of
// one file, "read" returns one chunk of it with its own digest, "release"
// gives it up.

#include "transfer/transfer_reply.h"

#include <cstdint>
#include <string>

namespace file_transfer {

  class download_store;

  inline constexpr std::uint64_t largest_read_chunk = 262144;

  // Never throws for ordinary failures. Takes the store's mutex.
  transfer_reply handle_download_request(download_store &store, const std::string &owner, const std::string &action,
                                         const std::string &id, std::uint64_t offset, const std::string &body,
                                         const std::string &download_root, const std::string &state_directory,
                                         std::uint64_t max_bytes);

  // The "download" action; the store's mutex held and the store open.
  transfer_reply prepare_snapshot(download_store &store, const std::string &owner, const std::string &body, std::uint64_t max_bytes);

  nlohmann::json snapshot_reply(const nlohmann::json &record);

  // Standard Base64 with padding.
  std::string base64_text(std::string_view bytes);

}  // namespace file_transfer
