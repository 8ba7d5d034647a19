#pragma once
// Where an upload lands: folder uploads mapped to one folder of their own (or
// merged into an existing one) through a folder journal, and the conflict
// review that tells a client beforehand what publishing would meet.

#include "transfer/transfer_fs.h"
#include "transfer/transfer_reply.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace file_transfer {

  class upload_journal;

  // "group-" and the SHA-256 of owner, ":" and group id.
  std::string group_key(const std::string &owner, const std::string &group);

  // The "plan" action; creates and changes nothing.
  transfer_reply review_upload(upload_journal &journal, std::string_view body);

  // From a retained copy of the upload directory down to the record's
  // destination directory; with `create`, missing subfolders are made.
  directory_chain open_upload_destination(upload_journal &journal, const nlohmann::json &record, bool create);

  // The folder name the group uses in the upload directory; may reserve it.
  std::string resolve_upload_folder(upload_journal &journal, const std::string &owner, const std::string &group,
                                    const std::string &name, const std::string &policy);

}  // namespace file_transfer
