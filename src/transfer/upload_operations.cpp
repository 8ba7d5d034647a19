/*
 * Serves resumable upload requests. Under the journal's mutex, a request opens the journal,
 * expires old entries and then plans, creates or acts on an existing record. An upload grows by
 * chunks at rising offsets, each flushed to the part file before the record acknowledges it, and
 * is checked against its digest before publication. The record file is what a restart goes by, so
 * the order of data writes and record writes matters throughout. A transfer_refusal becomes a
 * reply with the journal left open, while other exceptions reset it, and the next request loads it
 * from disk again.
 */
#include "transfer/upload_operations.h"

#include "transfer/crash_points.h"
#include "transfer/transfer_digest.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_folders.h"
#include "transfer/upload_journal.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <sys/statvfs.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    constexpr std::size_t most_active_per_owner = 8;
    // Record, part file and probe link, a folder journal and its staging
    // folder, with room for streamed uploads' staging files.
    constexpr std::size_t entries_one_create_may_add = 8;

    // An absent field reads as 0. write_chunk relies on this: a "last_size" of 0 means that no
    // chunk has been accepted yet, as empty chunks are refused.
    std::uint64_t unsigned_field(const nlohmann::json &record, const char *key) {
      auto found = record.find(key);
      return found == record.end() ? 0 : found->get<std::uint64_t>();
    }

    std::uint64_t available_space(const directory_handle &directory) {
      struct statvfs status {};
      if (::fstatvfs(directory.fd, &status) != 0) {
        fail("Cannot query destination space");
      }
      // f_bavail leaves out blocks reserved for privileged users, and f_frsize is the unit it is
      // counted in: 1000 blocks of 4096 bytes give 4096000. The cast comes first so that the
      // product is computed in 64 bits.
      return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    }

    bool same_metadata(const nlohmann::json &record, const nlohmann::json &body) {
      for (const char *key : {"name", "sha256"}) {
        if (record.at(key) != body.at(key)) {
          return false;
        }
      }
      // Both sides are read with the same defaults, so a record that stores an empty "group_id"
      // matches a repeated body that leaves the field out.
      return record.at("bytes").get<std::uint64_t>() == body.at("bytes").get<std::uint64_t>() &&
             text_or(record, "group_id", "") == text_or(body, "group_id", "") &&
             text_or(record, "relative_path", "") == text_or(body, "relative_path", "") &&
             text_or(record, "kind", "file") == text_or(body, "kind", "file") &&
             text_or(record, "conflict", "keep-both") == text_or(body, "conflict", "keep-both");
    }

    // The create body's own rules, before any record is looked at; a reply
    // means refused.
    std::optional<transfer_reply> check_create_body(const nlohmann::json &body, std::uint64_t max_bytes) {
      auto kind = text_or(body, "kind", "file");
      auto group = text_or(body, "group_id", "");
      auto relative = text_or(body, "relative_path", "");
      auto policy = text_or(body, "conflict", "keep-both");
      if (policy != "keep-both") {
        if (policy != "skip" && policy != "replace") {
          return error_reply(400, "Invalid conflict policy");
        }
        // Only the presence of the field matters here. Null is a valid value: it says the review
        // found no file at the destination.
        if (!body.contains("expected")) {
          return error_reply(400, "Review is required for skip/replace");
        }
      }
      auto name = body.at("name").get<std::string>();
      if (!is_request_id(body.at("request_id").get<std::string>()) || !is_portable_filename(name) ||
          !is_hex64(body.at("sha256").get<std::string>()) || (kind != "file" && kind != "directory")) {
        return error_reply(400, "Invalid transfer metadata");
      }
      if (group.empty()) {
        parse_upload_path(name);
        if (!relative.empty() || kind != "file") {
          return error_reply(400, "Folder identity required");
        }
      }
      else {
        if (!is_request_id(group) || !body.contains("group_name") || !body.at("group_name").is_string()) {
          return error_reply(400, "Invalid folder identity");
        }
        auto group_name = body.at("group_name").get<std::string>();
        if (!is_portable_filename(group_name)) {
          return error_reply(400, "Invalid folder name");
        }
        parse_upload_path(group_name);
        // An empty relative path stands for the group's folder itself, which is why it has to be a
        // directory entry with the group's name.
        if (relative.empty()) {
          if (kind != "directory" || name != group_name) {
            return error_reply(400, "Relative filename required");
          }
        }
        else if (parse_upload_path(relative).back() != name) {
          // For "docs/a.txt" the name must be "a.txt". The destination is opened from the path
          // without its last component, while the name selects the file in it, so the two must
          // agree.
          return error_reply(400, "Relative filename mismatch");
        }
      }
      auto bytes = body.at("bytes").get<std::uint64_t>();
      if (kind == "file") {
        if (bytes > largest_exact_byte_count) {
          return error_reply(413, "File exceeds the exact protocol byte-counter range");
        }
        // A max_bytes of 0 means no limit is set.
        if (max_bytes != 0 && bytes > max_bytes) {
          return error_reply(413, "File exceeds the Host upload size limit");
        }
      }
      else if (bytes != 0 || body.at("sha256").get<std::string>() != empty_sha256) {
        return error_reply(400, "Invalid directory metadata");
      }
      return std::nullopt;
    }

    transfer_reply write_chunk(upload_journal &journal, nlohmann::json &record, const browser::files::request &request) {
      const auto &body = request.body;
      if (body.empty() || body.size() > largest_upload_chunk) {
        return error_reply(400, "Invalid chunk size");
      }
      auto hash = sha256_text(body);
      auto k = request.offset;
      std::uint64_t n = body.size();
      // Only the last accepted chunk is remembered. If 1048576 bytes at offset 0 were stored and
      // the reply was lost, the same bytes at offset 0 get the status again and are not written
      // twice; different bytes there get the 409 below.
      if (unsigned_field(record, "last_size") != 0 && unsigned_field(record, "last_offset") == k &&
          unsigned_field(record, "last_size") == n && text_or(record, "last_hash", "") == hash) {
        return status_answer(record);  // a resend after a lost reply
      }
      auto offset = record.at("offset").get<std::uint64_t>();
      // Written as a subtraction so that k + n cannot overflow; offset never exceeds bytes in a
      // valid record. With 1500000 bytes in total and offset 1048576, at most 451424 more are
      // accepted.
      if (k != offset || n > record.at("bytes").get<std::uint64_t>() - offset) {
        return error_reply(409, "Chunk offset does not match Host status");
      }
      {
        auto part = open_transfer_file(*journal.state, journal.part_name(record), false, true);
        // Bytes the record has acknowledged must be in the file. If they are not, the exception
        // leads to a 507 and a journal reset.
        if (regular_file_size(part->fd) < k) {
          fail("Acknowledged transfer data is missing");
        }
        // Whatever an unacknowledged attempt left past k goes.
        truncate_at(*part, k);
        write_all(*part, body);
        // The data is flushed before the record moves on, so a saved offset does not promise bytes
        // that a crash could lose. A crash before the record is saved leaves extra bytes past k,
        // which the next attempt cuts off.
        sync_file(part->fd);
      }
      crash_point("part-written");
      // Changes are made on a copy, so if saving throws, the record in memory keeps its old
      // offset.
      auto updated = record;
      updated["offset"] = k + n;
      updated["last_offset"] = k;
      updated["last_size"] = n;
      updated["last_hash"] = hash;
      journal.save_record(updated);
      record = std::move(updated);
      return status_answer(record);
    }

    transfer_reply complete_upload(upload_journal &journal, nlohmann::json &record) {
      auto offset = record.at("offset").get<std::uint64_t>();
      if (offset != record.at("bytes").get<std::uint64_t>()) {
        return error_reply(409, "Transfer is incomplete");
      }
      std::string digest;
      {
        auto part = open_transfer_file(*journal.state, journal.part_name(record), false, true);
        // Cuts off bytes of a chunk that was written but not acknowledged; they would otherwise
        // become part of the digest.
        truncate_at(*part, offset);
        sync_file(part->fd);
        digest = sha256_file(*part);
      }
      if (digest != record.at("sha256").get<std::string>()) {
        // The record stays behind as "failed", so later status requests can report the outcome. It
        // is saved before the part file goes, so no "uploading" record is left without its data.
        record["state"] = "failed";
        journal.save_record(record);
        remove_entry(journal.state->fd, journal.part_name(record));
        return error_reply(500, "Source checksum did not match");
      }
      return journal.publish(record);
    }

    // Also reached for records in the "failed" state, which then become "canceled". As elsewhere,
    // the record is saved before its data is removed.
    transfer_reply cancel_upload(upload_journal &journal, nlohmann::json &record) {
      record["state"] = "canceled";
      journal.save_record(record);
      remove_entry(journal.state->fd, journal.part_name(record));
      sync_directory(journal.state->fd);
      return status_answer(record);
    }

    // A lookup goes by the request id the client chose, which still works when the reply to its
    // create was lost; other actions go by the transfer id. The pointer refers into a std::map and
    // stays valid until that record is erased.
    nlohmann::json *find_record(upload_journal &journal, const std::string &owner, const browser::files::request &request) {
      if (request.action == "lookup") {
        auto id = journal.index.find_request(owner, request.id);
        return id ? &journal.records.at(*id) : nullptr;
      }
      auto found = journal.records.find(request.id);
      if (found == journal.records.end() || found->second.at("owner").get<std::string>() != owner) {
        return nullptr;
      }
      return &found->second;
    }

    transfer_reply serve(upload_journal &journal, const std::string &owner, const browser::files::request &request,
                         const std::string &upload_directory, std::uint64_t max_bytes) {
      journal.open(upload_directory);
      // Expiry runs before the record is looked up, so an expired transfer is not found instead of
      // being revived by the request.
      journal.expire(now_seconds());
      if (owner.empty()) {
        return error_reply(401, "Paired certificate required");
      }
      if (request.action == "plan") {
        return review_upload(journal, request.body);
      }
      if (request.action == "create") {
        return create_resumable_upload(journal, owner, request.body, max_bytes);
      }
      auto *record = find_record(journal, owner, request);
      if (!record) {
        // Other owners' transfers get the same answer: their ids cannot be probed.
        return error_reply(404, "Transfer session expired or is unavailable; check the destination before starting again");
      }
      // An interrupted publication is resolved first, so that the state read below is the settled
      // one.
      journal.settle(*record);
      (*record)["touched"] = now_seconds();
      // Saving the new "touched" value means that a mere status request also extends the life of a
      // transfer.
      journal.save_record(*record);

      auto state = record->at("state").get<std::string>();
      // Finished transfers give their status to whatever action was asked. A client that lost the
      // reply to "complete" can therefore send it again and see the success.
      if (request.action == "status" || request.action == "lookup" || state == "complete" || state == "skipped") {
        return status_answer(*record);
      }
      // Stands before the "uploading" test so that a failed transfer can still be canceled.
      if (request.action == "cancel") {
        return cancel_upload(journal, *record);
      }
      if (state != "uploading") {
        return error_reply(409, "Transfer is no longer writable");
      }
      if (request.action == "chunk") {
        return write_chunk(journal, *record, request);
      }
      if (request.action == "complete") {
        return complete_upload(journal, *record);
      }
      return error_reply(400, "Unsupported transfer operation");
    }

  }  // namespace

  // Repeating a create with the same owner, request id and metadata returns the existing record,
  // whatever its state, and starts no second transfer. For a new one the limits, room and space
  // are checked before its files are made. The record is saved last, so a crash before that leaves
  // no transfer behind, only leftovers that the next open clears.
  transfer_reply create_resumable_upload(upload_journal &journal, const std::string &owner, const std::string &text,
                                         std::uint64_t max_bytes) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    // The parser marks non-negative integers as unsigned, so -1 and 1.5 are refused here for
    // "bytes".
    if (!body.is_object() || !body.contains("request_id") || !body.at("request_id").is_string() || !body.contains("name") ||
        !body.at("name").is_string() || !body.contains("bytes") || !body.at("bytes").is_number_unsigned() ||
        !body.contains("sha256") || !body.at("sha256").is_string()) {
      return error_reply(400, "Invalid transfer metadata");
    }
    if (auto refused = check_create_body(body, max_bytes)) {
      return *refused;
    }
    auto request_id = body.at("request_id").get<std::string>();
    auto bytes = body.at("bytes").get<std::uint64_t>();

    if (auto earlier = journal.index.find_request(owner, request_id)) {
      auto &record = journal.records.at(*earlier);
      if (!same_metadata(record, body)) {
        return error_reply(409, "Transfer request metadata changed");
      }
      journal.settle(record);
      record["touched"] = now_seconds();
      journal.save_record(record);
      return status_answer(record);
    }
    std::uint64_t reserved = 0;
    std::size_t active = 0;
    for (const auto &id : journal.index.active()) {
      const auto &record = journal.records.at(id);
      // Counts only what is still to arrive, as received bytes are already missing from the free
      // space: 10 MB with 4 MB received reserves 6 MB. The sum covers all owners, while active
      // counts this owner's transfers alone.
      auto remaining = record.at("bytes").get<std::uint64_t>() - record.at("offset").get<std::uint64_t>();
      if (remaining > std::numeric_limits<std::uint64_t>::max() - reserved) {
        return error_reply(429, "Transfer reservations exceed storage accounting range");
      }
      reserved += remaining;
      active += record.at("owner").get<std::string>() == owner ? 1 : 0;
    }
    bool over_limit = false;
    if (max_bytes != 0) {
      // Open reservations plus the new file may come to twice the size limit. With a limit of 100
      // and 150 reserved, a file of 50 passes and one of 60 does not. From 2^63 on doubling would
      // wrap, so the largest value is used instead.
      auto twice = max_bytes >= (std::uint64_t {1} << 63) ? std::numeric_limits<std::uint64_t>::max() : 2 * max_bytes;
      over_limit = reserved > twice || bytes > twice - reserved;
    }
    if (active >= most_active_per_owner || over_limit) {
      return error_reply(429, "Too many retained transfers");
    }
    // The journal can only be opened while its directory stays within the
    // listing limit: room is made, the owner's own finished records first,
    // before a create that could take it past that.
    journal.make_room(owner, entries_one_create_may_add);
    // Checked after make_room because it gives up when nothing more can be dropped.
    bool directory_full = journal.estimated_names() + entries_one_create_may_add > most_directory_names;
    if (journal.records.size() >= most_journal_records || journal.index.records_of(owner) >= most_records_per_owner || directory_full) {
      return error_reply(429, "Too many retained transfers");
    }
    auto space = available_space(*journal.root);
    // The first comparison keeps the subtraction from wrapping. With 100 free and 70 reserved, 30
    // remain, so a file of 40 is refused.
    if (space < reserved || space - reserved < bytes) {
      return error_reply(507, "Insufficient destination space");
    }
    std::string id;
    try {
      id = random_transfer_id("Cannot allocate transfer identity");
    }
    catch (const std::runtime_error &) {
      return error_reply(500, "Cannot allocate transfer identity");
    }
    // Part files are checked as well as records, so a stray file with the same id is not taken
    // over.
    if (journal.records.count(id) > 0 || entry_exists(journal.state->fd, id + ".part")) {
      return error_reply(503, "Transfer identity collision");
    }

    auto kind = text_or(body, "kind", "file");
    auto policy = text_or(body, "conflict", "keep-both");
    auto name = body.at("name").get<std::string>();
    nlohmann::json record = {
      {"id", id},
      {"owner", owner},
      {"request_id", request_id},
      {"name", name},
      {"bytes", bytes},
      {"offset", std::uint64_t {0}},
      {"sha256", body.at("sha256")},
      {"state", "uploading"},
      {"touched", now_seconds()},
      {"kind", kind},
      {"group_id", text_or(body, "group_id", "")},
      {"group_name", text_or(body, "group_name", "")},
      {"relative_path", text_or(body, "relative_path", "")},
      {"dir", journal.root->path_text()},
      {"conflict", policy},
      {"expected", body.contains("expected") ? body.at("expected") : nlohmann::json(nullptr)},
    };

    if (kind == "file" && policy != "keep-both") {
      // The destination is compared with what the client saw in its review, and any difference
      // ends in a 409. An expected null matches only if there is still no file. Missing folders on
      // the way are made at this point already.
      auto chain = open_upload_destination(journal, record, true);
      auto fingerprint = file_fingerprint(*chain.back(), name);
      if (fingerprint != record.at("expected")) {
        return error_reply(409, "Destination changed since review");
      }
      // The existing file wins, so the transfer is finished at once and has no part file. If there
      // is no file to keep, skip goes on as an ordinary upload.
      if (policy == "skip" && !fingerprint.is_null()) {
        record["state"] = "skipped";
        record["dir"] = chain.back()->path_text();
        journal.save_record(record);
        journal.records.emplace(id, record);
        return status_answer(record);
      }
    }

    if (kind == "file") {
      if (!record.at("group_id").get<std::string>().empty()) {
        auto chain = open_upload_destination(journal, record, true);
        record["dir"] = chain.back()->path_text();
      }
      auto part = journal.part_name(record);
      {
        // The empty part file is made and flushed before the record exists, so a record saved as
        // "uploading" has a file for its chunks.
        auto file = open_transfer_file(*journal.state, part, true, true);
        sync_file(file->fd);
      }
      // Publication needs hard links: better refused now than after the upload.
      if (!hard_link_no_replace(*journal.state, part, *journal.state, id + ".check")) {
        fail("Cannot verify publication support");
      }
      remove_entry(journal.state->fd, id + ".check");
      sync_directory(journal.state->fd);
    }
    else {
      // For a directory entry, making the directory is the whole job, so the record is complete at
      // once without a part file. The name comes from the opened path, because a group asked for
      // as "Photos" may have become "Photos (1)".
      auto chain = open_upload_destination(journal, record, true);
      sync_directory(chain.back()->fd);
      record["dir"] = chain.back()->path.parent_path().string();
      record["saved_as"] = chain.back()->path.filename().string();
      record["state"] = "complete";
    }
    // Saved before it joins the map, so a failed write leaves no record in memory that the disk
    // does not have.
    journal.save_record(record);
    journal.records.emplace(id, record);
    return status_answer(record);
  }

  transfer_reply handle_upload_request(upload_journal &journal, const std::string &owner, const browser::files::request &request,
                                       const std::string &upload_directory, std::uint64_t max_bytes) {
    // Held for the whole request, including hashing and disk flushes. The mutex is not recursive,
    // so nothing called from here may lock it again.
    std::lock_guard lock(journal.mutex);
    try {
      return serve(journal, owner, request, upload_directory, max_bytes);
    }
    catch (const transfer_refusal &refusal) {
      // The client's own mistake: the journal stays open as it is.
      return error_reply(refusal.status, refusal.what());
    }
    catch (const std::exception &error) {
      // After a failure halfway through, memory and disk may disagree. Resetting makes the next
      // request open the journal anew, with validation and clean-up, and also clears away a
      // half-finished open.
      journal.reset();
      return error_reply(507, std::string("Transfer storage unavailable: ") + error.what());
    }
  }

}  // namespace file_transfer
