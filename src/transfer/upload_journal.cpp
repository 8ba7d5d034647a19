// The upload journal's store: opening with validation and clean-up of crash
// leftovers, saving and completing records, expiry and reset.
#include "transfer/upload_journal.h"

#include "foundation/json_text.h"

#include "transfer/crash_points.h"
#include "transfer/transfer_names.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    // Timestamps are cast to unsigned before they are compared with this bound, so one test also
    // catches negative ones: -1 becomes 2^64 - 1, far above 2^62.
    constexpr std::uint64_t timestamp_bound = std::uint64_t {1} << 62;

    // The exact length, 32 + 5 = 37 for ".json", rules out names with anything extra and keeps the
    // substr within the name.
    bool is_id_file(const std::string &name, std::string_view suffix) {
      return name.size() == 32 + suffix.size() && name.ends_with(suffix) && is_hex32(std::string_view(name).substr(0, 32));
    }

    // The lengths are 75 for ".json" and 76 for ".stage"; the first 70 characters are the group
    // key.
    bool is_group_file(const std::string &name, std::string_view suffix) {
      return name.size() == 6 + 64 + suffix.size() && begins_with(name, "group-") && name.ends_with(suffix) &&
             is_hex64(std::string_view(name).substr(6, 64));
    }

    bool is_valid_state(const std::string &state) {
      for (const char *known : {"uploading", "publishing", "replacing", "skipped", "complete", "canceled", "failed"}) {
        if (state == known) {
          return true;
        }
      }
      return false;
    }

    // One bad record makes the whole open fail; it is not skipped. Missing fields and wrong types
    // end the same way, since at() and get() throw. Optional fields such as "kind" are not looked
    // at here, as their readers supply defaults.
    void validate_record(const std::string &id, const nlohmann::json &record) {
      const auto &offset = record.at("offset");
      auto bytes = record.at("bytes").get<std::uint64_t>();
      // Takes either integer form but no fraction and no negative number. The test stands before
      // the unsigned conversion below, so a negative offset is refused before it could wrap.
      bool offset_valid = offset.is_number_unsigned() || (offset.is_number_integer() && offset.get<std::int64_t>() >= 0);
      if (record.at("id").get<std::string>() != id || !is_request_id(record.at("request_id").get<std::string>()) ||
          !is_portable_filename(record.at("name").get<std::string>()) || !is_hex64(record.at("sha256").get<std::string>()) ||
          !offset_valid || offset.get<std::uint64_t>() > bytes || !record.at("owner").is_string() ||
          !record.at("touched").is_number_integer()) {
        fail("Invalid transfer journal record");
      }
      auto touched = static_cast<std::uint64_t>(record.at("touched").get<std::int64_t>());
      if (bytes > largest_exact_byte_count || touched >= timestamp_bound || !is_valid_state(record.at("state").get<std::string>())) {
        fail("Invalid transfer journal bounds or state");
      }
    }

  }  // namespace

  std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // The fallback covers an absent key only. A key that is present with something other than a
  // string, null included, throws.
  std::string text_or(const nlohmann::json &record, const char *key, const char *fallback) {
    auto found = record.find(key);
    return found == record.end() ? std::string(fallback) : found->get<std::string>();
  }

  // The registry is shared with streamed uploads and is not replaced by reset, so a later open
  // still knows which staging files belong to running uploads.
  upload_journal::upload_journal(): staging_(std::make_shared<staging_registry>()) {}

  std::string upload_journal::part_name(const nlohmann::json &record) const {
    return record.at("id").get<std::string>() + ".part";
  }

  // Without a marker the directory may hold only what an interrupted first open can leave.
  // Anything else means it may belong to something different, and it is not adopted.
  void upload_journal::check_unmarked_entries() {
    for (const auto &name : list_names(state->fd)) {
      if (name != "format.json.new" && name != "store.lock" && !begins_with(name, directory_pin_prefix)) {
        fail("Unrecognized transfer journal directory");
      }
    }
  }

  void upload_journal::take_file_lock() {
    // A streamed upload that outlived a reset still holds this very file
    // locked: a second descriptor would collide with it (or, with record
    // locks, lose the lock once the upload closes its share).
    if (auto held = held_lock_.lock()) {
      struct stat status {};
      // The held lock is reused only if "store.lock" on disk is still the same device and inode.
      // If the file was replaced, a lock on the old one would not keep out a process that opens
      // the new one.
      if (::fstatat(state->fd, "store.lock", &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          file_identity(held->fd) == std::to_string(static_cast<std::uint64_t>(status.st_dev)) + ":" +
                                       std::to_string(static_cast<std::uint64_t>(status.st_ino))) {
        lock = std::move(held);
        return;
      }
    }
    bool existed = entry_exists(state->fd, "store.lock");
    lock = open_transfer_file(*state, "store.lock", !existed, true);
    // LOCK_NB makes a taken lock fail at once instead of blocking while the caller holds the
    // journal's mutex.
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
      fail("Another Host owns this transfer journal");
    }
    // This is a weak reference, so it does not prolong the lock: once the journal and the last
    // streamed upload let go, the file is unlocked.
    held_lock_ = lock;
  }

  // Does nothing when the journal is already open. As state is set early, a throw further down
  // leaves a half-opened journal that the next call would take for an open one; the caller must
  // reset after a failure.
  void upload_journal::open(const std::string &upload_directory) {
    if (state) {
      return;
    }
    // The directory has to exist before canonical, which throws for a missing path.
    std::filesystem::create_directories(upload_directory);
    root = open_root_directory(std::filesystem::canonical(upload_directory));
    state = open_child_directory(*root, upload_state_directory_name, true);

    bool marked = entry_exists(state->fd, "format.json");
    if (marked) {
      if (read_bounded(*state, "format.json", state_file_limit) != journal_marker) {
        fail("Unsupported transfer journal format");
      }
    }
    else {
      check_unmarked_entries();
      if (entry_exists(state->fd, "format.json.new") && read_bounded(*state, "format.json.new", state_file_limit) != journal_marker) {
        fail("Unrecognized transfer journal marker");
      }
    }
    take_file_lock();

    struct stat status {};
    // Both calls work on the open descriptor, so the directory whose owner is checked is the one
    // whose mode is changed.
    if (::fstat(state->fd, &status) != 0 || status.st_uid != ::geteuid() || ::fchmod(state->fd, 0700) != 0) {
      fail("Transfer journal must be private to the Host account");
    }
    // Looked at again now that the lock is held: another process may have written the marker, or
    // other files, since the first check.
    if (!entry_exists(state->fd, "format.json")) {
      check_unmarked_entries();
      state->write_durably("format.json", journal_marker);
    }
    if (read_bounded(*state, "format.json", state_file_limit) != journal_marker) {
      fail("Unsupported transfer journal format");
    }
    // The order matters. load_records clears the index, so folder journals must come later; the
    // clean-up needs the loaded records to tell orphaned part files; the recount subtracts what
    // the index knows and so comes last.
    load_records();
    clean_up_leftovers();
    load_folder_journals();
    recount_names();
  }

  void upload_journal::recount_names() {
    auto listed = list_names(state->fd).size();
    auto known = index.names() + staging_->size();
    // With 12 names listed, 9 known to the index and 1 staging file, 2 are left over. The
    // comparison keeps the unsigned subtraction from wrapping when more names are accounted for
    // than listed.
    other_names_ = listed > known ? listed - known : 0;
  }

  void upload_journal::load_records() {
    // Records are gathered aside and put in place once all have passed. The index is filled along
    // the way, so after a throw it holds only part of them until a reset.
    std::map<std::string, nlohmann::json> loaded;
    index.clear();
    for (const auto &name : list_names(state->fd)) {
      if (!is_id_file(name, ".json")) {
        continue;
      }
      if (loaded.size() >= most_journal_records) {
        fail("Transfer journal exceeds capacity");
      }
      auto record = nlohmann::json::parse(read_bounded(*state, name, state_file_limit));
      auto id = name.substr(0, 32);
      validate_record(id, record);
      index.index_record(record);
      loaded.emplace(id, std::move(record));
    }
    records = std::move(loaded);
  }

  void upload_journal::clean_up_leftovers() {
    for (const auto &name : list_names(state->fd)) {
      // A create makes the part file before the record, so a crash in between leaves data that no
      // record names. Parts with a record stay, whatever its state.
      if (is_id_file(name, ".part") && records.count(name.substr(0, 32)) == 0) {
        remove_entry(state->fd, name);
      }
      else if (is_id_file(name, ".json.new") || is_id_file(name, ".check")) {
        // Leftovers of interrupted steps: a record's temporary file and the hard link that a
        // create makes as a probe.
        remove_entry(state->fd, name);
      }
      else if (name.size() == 40 && begins_with(name, staging_prefix) && is_hex32(std::string_view(name).substr(8))) {
        // A staging file of an upload still running in this process is live.
        if (!staging_->contains(name)) {
          remove_entry(state->fd, name);
        }
      }
      else if (is_group_file(name, ".stage") && !entry_exists(state->fd, name.substr(0, 70) + ".json")) {
        // A staging folder that still has its journal is kept, because the reservation will resume
        // and rename it.
        remove_staging_folder(name);
      }
    }
  }

  void upload_journal::remove_staging_folder(const std::string &name) {
    {
      auto folder = open_child_directory(*state, name, false);
      if (entry_exists(folder->fd, folder_marker_name)) {
        // The marker must hold the key that the folder's own name carries; otherwise nothing in
        // the folder is touched.
        if (read_bounded(*folder, folder_marker_name, state_file_limit) != name.substr(0, 70)) {
          fail("Unrecognized staging folder");
        }
        remove_entry(folder->fd, folder_marker_name);
      }
      // A crash while the marker was being written leaves only its temporary file.
      remove_entry(folder->fd, std::string(folder_marker_name) + ".new");
    }
    // The handle is closed by now. AT_REMOVEDIR refuses a folder that is not empty, so unexpected
    // contents end in an error and not in their deletion.
    if (::unlinkat(state->fd, name.c_str(), AT_REMOVEDIR) != 0) {
      fail("Cannot remove empty staging folder");
    }
  }

  // Updates the file and the index but not the records map: a create has to add its new record
  // there itself.
  void upload_journal::save_record(const nlohmann::json &record) {
    state->write_durably(record.at("id").get<std::string>() + ".json", json_text(record));
    index.index_record(record);
    crash_point("record-saved");
  }

  void upload_journal::mark_complete(nlohmann::json &record, const directory_handle &destination, const std::string &saved_as) {
    record["dir"] = destination.path_text();
    record["saved_as"] = saved_as;
    record["state"] = "complete";
    save_record(record);
    crash_point("complete-saved");
    // The part file goes only after "complete" is on disk. A crash in between leaves a surplus
    // file, whereas the other order could leave an unfinished record without its data.
    remove_entry(state->fd, part_name(record));
    sync_directory(state->fd);
  }

  void upload_journal::load_folder_journals() {
    folder_fault_.clear();
    for (const auto &name : list_names(state->fd)) {
      if (!is_group_file(name, ".json")) {
        continue;
      }
      // A folder journal that cannot be read fails every expiry, as reading it
      // there would; a one-shot upload, which never expires, still works.
      try {
        auto folder = nlohmann::json::parse(read_bounded(*state, name, state_file_limit));
        folder.get_ref<const nlohmann::json::object_t &>();  // anything but an object fails here
        std::optional<std::int64_t> touched;
        if (folder.contains("touched")) {
          touched = folder.at("touched").get<std::int64_t>();
          if (static_cast<std::uint64_t>(*touched) >= timestamp_bound) {
            fail("Invalid folder journal timestamp");
          }
        }
        index.index_folder(name.substr(0, 70), text_member(folder, "owner"), text_member(folder, "group"), touched);
      }
      catch (const std::exception &error) {
        // The first fault is kept and the loop goes on, so the remaining journals are still
        // indexed.
        if (folder_fault_.empty()) {
          folder_fault_ = error.what();
        }
      }
    }
  }

  void upload_journal::folder_written(const std::string &key, const nlohmann::json &folder) {
    std::optional<std::int64_t> touched;
    if (auto found = folder.find("touched"); found != folder.end()) {
      touched = found->get<std::int64_t>();
    }
    index.index_folder(key, text_member(folder, "owner"), text_member(folder, "group"), touched);
  }

  void upload_journal::expire(std::int64_t now) {
    // serve calls this before it handles a request, so a recorded fault stops all resumable
    // operations while streamed uploads go on.
    if (!folder_fault_.empty()) {
      throw std::runtime_error(folder_fault_);
    }
    auto ids = index.touched_until(now - expiry_seconds);
    // This is a list of its own, so dropping records, which changes the index, does not disturb
    // the loop. Sorting makes the order of removal depend on the ids alone.
    std::sort(ids.begin(), ids.end());
    for (const auto &id : ids) {
      drop_record(id);
    }
    // Runs after the records are dropped, so a group whose last record has just expired can lose
    // its journal in the same pass.
    expire_folder_journals(now);
    sync_directory(state->fd);
  }

  void upload_journal::drop_record(const std::string &id) {
    drop_records({id});
  }

  void upload_journal::drop_records(const std::vector<std::string> &ids) {
    // Every record file goes before the data it names; one flush serves all.
    for (const auto &id : ids) {
      // Interrupted publications are settled while the record and its files still exist. All ids
      // are settled before the first removal, so an unknown id, for which at() throws, stops the
      // batch with no record removed.
      settle(records.at(id));
    }
    for (const auto &id : ids) {
      remove_entry(state->fd, id + ".json");
    }
    // Flushed before the data goes: a crash may then leave data without a record, but not a record
    // that vouches for bytes already deleted.
    sync_directory(state->fd);
    for (const auto &id : ids) {
      for (const char *suffix : {".part", ".swap", ".old", ".failed"}) {
        remove_entry(state->fd, id + suffix);
      }
      records.erase(id);
      index.forget_record(id);
    }
  }

  void upload_journal::expire_folder_journals(std::int64_t now) {
    // A group's journal stays while some record of its owner names the group.
    for (const auto &key : index.folders_touched_until(now - expiry_seconds)) {
      if (!index.folder_named(key)) {
        remove_entry(state->fd, key + ".json");
        index.forget_folder(key);
      }
    }
  }

  void upload_journal::drop_folders(const std::vector<std::string> &keys) {
    for (const auto &key : keys) {
      // The journal goes first. If a crash keeps the staging folder, the next open finds it
      // without a journal and removes it.
      remove_entry(state->fd, key + ".json");
      if (entry_exists(state->fd, key + ".stage")) {
        remove_staging_folder(key + ".stage");
      }
    }
    sync_directory(state->fd);
    for (const auto &key : keys) {
      index.forget_folder(key);
    }
  }

  std::size_t upload_journal::estimated_names() const {
    return index.names() + other_names_ + staging_->size();
  }

  std::size_t upload_journal::excess(std::size_t names_wanted) const {
    auto names = estimated_names() + names_wanted;
    // The larger of the two overruns counts, since dropping one entry can help both. With 16384
    // records held, over_records is 16384 + 1 - 16384 = 1, room for the one about to be made; with
    // 16383 it is 0.
    auto over_names = names > most_directory_names ? names - most_directory_names : 0;
    auto over_records = records.size() >= most_journal_records ? records.size() + 1 - most_journal_records : 0;
    return std::max(over_names, over_records);
  }

  void upload_journal::make_room(const std::string &owner, std::size_t names_wanted) {
    // At 8191 records held, 8191 + 1 - 8191 = 1 finished record is dropped, which leaves a place
    // for the new one.
    if (auto held = index.records_of(owner); held >= most_records_per_owner) {
      drop_records(index.oldest_finished(owner, held + 1 - most_records_per_owner));
    }
    // The excess is worked out afresh on each pass, as one dropped entry may free several names.
    // Folder journals that no record names go before finished records.
    while (auto over = excess(names_wanted)) {
      auto folders = index.oldest_unnamed_folders({}, over);
      if (!folders.empty()) {
        drop_folders(folders);
        continue;
      }
      auto ids = index.oldest_finished(index.largest_owner(), over);
      // Nothing finished is left to drop, so the journal may still be over its bounds on return.
      // Callers have to check the limits themselves, as create_resumable_upload does.
      if (ids.empty()) {
        return;
      }
      drop_records(ids);
    }
  }

  void upload_journal::make_folder_room(const std::string &owner) {
    if (auto held = index.folders_of(owner); held >= most_folders_per_owner) {
      // Journals that records still name are not dropped, so the owner can remain at the limit;
      // resolve_upload_folder counts again afterwards.
      drop_folders(index.oldest_unnamed_folders(owner, held + 1 - most_folders_per_owner));
    }
  }

  // Gives up this object's share of the lock, but a running streamed upload keeps its own and the
  // file stays locked. held_lock_ and staging_ are left alone so that the next open can take over
  // both.
  void upload_journal::reset() noexcept {
    records.clear();
    index.clear();
    other_names_ = 0;
    folder_fault_.clear();
    state.reset();
    root.reset();
    lock.reset();
  }

  std::unique_ptr<streamed_upload> upload_journal::start_streamed_upload(const std::string &upload_directory, const std::string &name,
                                                                         std::uint64_t declared, const std::string &expected_sha256) {
    open(upload_directory);
    // The upload receives a share of the lock, so the state directory remains owned by this
    // process even if the journal is reset while data is still arriving.
    auto upload = create_upload_file(upload_directory, name, declared, expected_sha256, state->path, lock);
    upload->registry = staging_;
    // The name is registered under the same hold of the mutex in which the file was made;
    // otherwise a reopen could take the file for a leftover and delete it.
    staging_->add(upload->staging_path.filename().string());
    return upload;
  }

  nlohmann::json upload_status_reply(const nlohmann::json &record) {
    nlohmann::json reply = {
      {"status", true},
      {"protocol", 2},
      {"id", record.at("id")},
      {"state", record.at("state")},
      {"name", record.at("name")},
      {"bytes", record.at("bytes")},
      {"offset", record.at("offset")},
      {"sha256", record.at("sha256")},
      {"dir", text_or(record, "dir", "")},
      {"expires_in", static_cast<std::uint64_t>(expiry_seconds)},
      {"chunk_bytes", std::uint64_t {1048576}},
      {"durable", true},
      {"kind", text_or(record, "kind", "file")},
      {"relative_path", text_or(record, "relative_path", "")},
      {"conflict", text_or(record, "conflict", "keep-both")},
    };
    // at() throws if a complete record lacks "saved_as", so code that sets this state must set the
    // name too, as mark_complete does.
    if (record.at("state") == "complete") {
      reply["saved_as"] = record.at("saved_as");
    }
    return reply;
  }

  transfer_reply status_answer(const nlohmann::json &record) {
    return {200, upload_status_reply(record)};
  }

}  // namespace file_transfer
