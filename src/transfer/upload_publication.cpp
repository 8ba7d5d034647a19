// Publication of a verified part file by a hard link that never replaces,
// replacement by an atomic exchange checked against the reviewed
// fingerprint, and the settling of either after an interruption. Each step's
// intent is saved before the step, and every step is recognised as done by
// file identities, so settling never copies, links over another file or
// repeats an exchange.
#include "transfer/crash_points.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_folders.h"
#include "transfer/upload_journal.h"

#include <optional>
#include <stdexcept>

namespace file_transfer {

  namespace {

    // Failures in this part of the journal leave as exceptions. Conflicts that publish itself
    // detects are returned as 409 replies instead.
    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    // Counts the unnumbered name too: publish tries the original and then numbers 1 to 9999, and
    // gives up when n reaches 10000.
    constexpr unsigned most_name_variants = 10000;

    // The identity of a regular file under the name, or nothing.
    std::optional<std::string> identity_of_entry(const directory_handle &directory, const std::string &name) {
      // An absent entry and one that cannot be opened both give nothing. An empty optional is
      // unequal to every string, so callers comparing it with the upload's identity read it as
      // "not the upload".
      if (!entry_exists(directory.fd, name)) {
        return std::nullopt;
      }
      try {
        auto file = open_transfer_file(directory, name, false, false);
        return file_identity(file->fd);
      }
      catch (const std::runtime_error &) {
        return std::nullopt;
      }
    }

    // A record without "expected" compares as JSON null instead of throwing.
    nlohmann::json expected_of(const nlohmann::json &record) {
      auto found = record.find("expected");
      return found == record.end() ? nlohmann::json(nullptr) : *found;
    }

    // Swaps the two names in one step, so the destination name is never missing in between. Both
    // directories are synced because the swap changes an entry in each.
    void exchange(const directory_handle &state, const std::string &backup, const directory_handle &destination, const std::string &planned) {
      if (renames().exchange(state.fd, backup.c_str(), destination.fd, planned.c_str()) != 0) {
        fail("Filesystem does not support atomic replacement");
      }
      sync_directory(destination.fd);
      sync_directory(state.fd);
    }

  }  // namespace

  // For policies other than keep-both, the destination must still match the expected fingerprint;
  // then an existing file is skipped or replaced, and a free name is linked. With keep-both,
  // numbered names are tried until a link succeeds.
  transfer_reply upload_journal::publish(nlohmann::json &record) {
    auto chain = open_upload_destination(*this, record, true);
    const auto &destination = *chain.back();
    auto policy = text_or(record, "conflict", "keep-both");
    auto name = record.at("name").get<std::string>();
    auto part = part_name(record);

    if (policy != "keep-both") {
      if (file_fingerprint(destination, name) != expected_of(record)) {
        return error_reply(409, "Destination changed since review; review again before replacing");
      }
      if (entry_exists(destination.fd, name)) {
        if (policy == "skip") {
          record["state"] = "skipped";
          record["dir"] = destination.path_text();
          // Saved before the part is removed: if interrupted between the two, settle finds
          // "skipped" and removes the part then.
          save_record(record);
          remove_entry(state->fd, part);
          sync_directory(state->fd);
          return status_answer(record);
        }
        return start_replacement(record, destination);
      }
    }

    std::string candidate = name;
    for (unsigned n = 0;;) {
      if (!entry_exists(destination.fd, candidate)) {
        // The chosen name is on record before the link exists, so after an interruption settle
        // knows which name to check or link.
        record["planned"] = candidate;
        record["state"] = "publishing";
        save_record(record);
        crash_point("publishing-saved");
        if (hard_link_no_replace(*state, part, destination, candidate)) {
          crash_point("link-made");
          sync_directory(destination.fd);
          mark_complete(record, destination, candidate);
          return status_answer(record);
        }
        // The name appeared between the look and the link.
        record["state"] = "uploading";
        save_record(record);
      }
      if (policy != "keep-both") {
        return error_reply(409, "Destination changed since review");
      }
      if (++n >= most_name_variants) {
        return error_reply(409, "Too many destination name collisions");
      }
      candidate = numbered_file_name(name, n);
    }
  }

  // Gives the part a second name in the state directory, which the exchange then trades with the
  // destination. The part keeps its own name, so the upload's identity can still be read after the
  // swap.
  transfer_reply upload_journal::start_replacement(nlohmann::json &record, const directory_handle &) {
    auto id = record.at("id").get<std::string>();
    record["planned"] = record.at("name");
    record["state"] = "replacing";
    record["backup"] = id + ".swap";
    // A swap link left by an interrupted attempt is kept; replace checks its identity before
    // exchanging. The link is synced before the record says "replacing", so that state is not
    // saved ahead of the link.
    if (!entry_exists(state->fd, id + ".swap")) {
      hard_link_no_replace(*state, part_name(record), *state, id + ".swap");
      crash_point("swap-link");
    }
    sync_directory(state->fd);
    save_record(record);
    replace(record);
    return status_answer(record);
  }

  // Runs both for a new replacement and from settle, so it works out from identities how far an
  // earlier run got. It returns only once the record is marked complete; every other outcome
  // throws.
  void upload_journal::replace(nlohmann::json &record) {
    auto id = record.at("id").get<std::string>();
    auto planned = record.at("planned").get<std::string>();
    auto backup = record.at("backup").get<std::string>();
    // Both names come from the stored record, so they are checked before being used in the
    // directories.
    if (!is_portable_filename(planned) || (backup != id + ".swap" && backup != id + ".old")) {
      fail("Invalid replacement intent");
    }
    auto chain = open_upload_destination(*this, record, false);
    const auto &destination = *chain.back();
    std::string uploaded;
    {
      auto part = open_transfer_file(*state, part_name(record), false, false);
      uploaded = file_identity(part->fd);
    }
    auto expected = expected_of(record);

    // If the destination already is the uploaded file, the exchange happened before an
    // interruption. Repeating it would put the old file back.
    if (identity_of_entry(destination, planned) != uploaded) {
      if (file_fingerprint(destination, planned) != expected) {
        fail("Replacement target changed; previous data is preserved");
      }
      if (identity_of_entry(*state, backup) != uploaded) {
        fail("Replacement staging changed");
      }
      exchange(*state, backup, destination, planned);
      crash_point("exchange");
    }

    // The exchange itself compares nothing, so a file changed after the earlier fingerprint check
    // could have been swapped out. The backup name now holds whatever was displaced, and only the
    // expected file completes the replacement.
    if (file_fingerprint(*state, backup) == expected) {
      // The replaced file stays under the backup name until the record expires.
      mark_complete(record, destination, planned);
      return;
    }
    // Swaps back only while the destination still holds the upload. Otherwise a third file is
    // there, nothing is moved, and the record stays "replacing".
    if (identity_of_entry(destination, planned) == uploaded) {
      exchange(*state, backup, destination, planned);
      record["state"] = "failed";
      save_record(record);
      fail("Destination changed during replacement; previous file restored");
    }
    fail("Replacement conflict requires manual recovery");
  }

  // Finishes what a saved state announces. It can be run again after a further interruption,
  // because each branch first looks at what is already done.
  void upload_journal::settle(nlohmann::json &record) {
    auto current = record.at("state").get<std::string>();
    if (current == "complete" || current == "skipped" || current == "canceled" || current == "failed") {
      remove_entry(state->fd, part_name(record));
      return;
    }
    if (current == "replacing") {
      replace(record);
      return;
    }
    // Other states, such as "uploading", have announced no step on the destination, so nothing
    // needs finishing.
    if (current != "publishing") {
      return;
    }
    auto chain = open_upload_destination(*this, record, false);
    const auto &destination = *chain.back();
    auto planned = record.at("planned").get<std::string>();
    if (!is_portable_filename(planned)) {
      fail("Invalid publication intent");
    }
    std::string uploaded;
    {
      auto part = open_transfer_file(*state, part_name(record), false, false);
      uploaded = file_identity(part->fd);
    }
    // A planned name with the part's identity means the link was made before the interruption,
    // leaving only the sync and the record. A different file there is left untouched and the
    // record stays "publishing".
    if (entry_exists(destination.fd, planned)) {
      auto existing = open_transfer_file(destination, planned, false, false);
      if (file_identity(existing->fd) != uploaded) {
        fail("Publication destination changed; preserve the journal for recovery");
      }
    }
    else if (!hard_link_no_replace(*state, part_name(record), destination, planned)) {
      fail("Publication destination changed");
    }
    sync_directory(destination.fd);
    mark_complete(record, destination, planned);
  }

}  // namespace file_transfer
