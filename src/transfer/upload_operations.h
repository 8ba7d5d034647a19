#pragma once
// The upload side of transfer protocol 2: "create", "chunk", "complete",
// "status", "lookup", "cancel" and "plan", every one safe to repeat.

#include "transfer/transfer_reply.h"
#include "transfer/transfer_request.h"

#include <cstdint>
#include <string>

namespace file_transfer {

  class upload_journal;

  inline constexpr std::size_t largest_upload_chunk = 1048576;

  // Never throws: every failure is a reply. Takes the journal's mutex.
  transfer_reply handle_upload_request(upload_journal &journal, const std::string &owner, const browser::files::request &request,
                                       const std::string &upload_directory, std::uint64_t max_bytes);

  // The "create" action; the journal's mutex held and the journal open.
  transfer_reply create_resumable_upload(upload_journal &journal, const std::string &owner, const std::string &body,
                                         std::uint64_t max_bytes);

}  // namespace file_transfer
