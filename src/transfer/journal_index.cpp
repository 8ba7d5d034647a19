/*
 * Keeps several views of the same records and folder journals in step, so that lookups by request,
 * age, owner or group need no search through all of them. Every change goes through add and remove
 * for records, or index_folder and forget_folder for folders, which update each view together. The
 * two sides meet in the group: when its first record appears or its last one goes, its folder
 * journals leave or join the unnamed ones. Nothing here locks or touches the disk.
 */
#include "transfer/journal_index.h"

namespace file_transfer {

  namespace {

    // Owner and group id in one text; neither may hold a NUL.
    std::string group_of(const std::string &owner, const std::string &group) {
      // Without the separator, owner "ab" with group "c" and owner "a" with group "bc" would share
      // one key.
      return owner + '\0' + group;
    }

    // The pairs sort by time and then by id, so equal times come out in id order.
    std::vector<std::string> first_ids(const std::set<std::pair<std::int64_t, std::string>> &ordered, std::size_t count) {
      std::vector<std::string> ids;
      for (auto item = ordered.begin(); item != ordered.end() && ids.size() < count; ++item) {
        ids.push_back(item->second);
      }
      return ids;
    }

    std::vector<std::string> ids_until(const std::set<std::pair<std::int64_t, std::string>> &ordered, std::int64_t cutoff) {
      std::vector<std::string> ids;
      // The set is ordered by time, so the first later entry ends the search.
      for (auto item = ordered.begin(); item != ordered.end() && item->first <= cutoff; ++item) {
        ids.push_back(item->second);
      }
      return ids;
    }

    // Any other state, a missing one included, counts as active.
    bool is_finished_state(const std::string &state) {
      return state == "complete" || state == "skipped" || state == "canceled" || state == "failed";
    }

  }  // namespace

  std::string text_member(const nlohmann::json &object, const char *key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  }

  // Replaces the whole object, so no view or counter can be left behind.
  void journal_index::clear() {
    *this = journal_index();
  }

  void journal_index::index_record(const nlohmann::json &record) {
    record_entry entry;
    entry.owner = text_member(record, "owner");
    entry.request_id = text_member(record, "request_id");
    entry.touched = record.at("touched").get<std::int64_t>();
    auto state = text_member(record, "state");
    entry.finished = is_finished_state(state);
    auto group = text_member(record, "group_id");
    if (!group.empty()) {
      entry.group = group_of(entry.owner, group);
    }
    // The record itself, the part file of an unfinished one and a replacement's backup.
    entry.names = 1 + (entry.finished ? 0 : 1) + (record.contains("backup") ? 1 : 0);
    // Everything that can throw on a malformed record is read before the old entry is removed, so
    // such a record leaves the index as it was.
    auto id = record.at("id").get<std::string>();
    remove(id);
    add(id, std::move(entry));
  }

  void journal_index::forget_record(const std::string &id) {
    remove(id);
  }

  // The id must not be indexed yet: a second add would raise the counters while records_ kept the
  // old entry. That is why index_record removes first.
  void journal_index::add(const std::string &id, record_entry entry) {
    by_touched_.emplace(entry.touched, id);
    if (!entry.finished) {
      active_.insert(id);
    }
    auto &owner = owners_[entry.owner];
    ++owner.records;
    owner.by_request[entry.request_id].insert(id);
    if (entry.finished) {
      owner.finished.emplace(entry.touched, id);
    }
    // Only the step from 0 to 1 changes whether the group's folder journals are named; further
    // records just raise the count.
    if (!entry.group.empty() && ++group_records_[entry.group] == 1) {
      refresh_group(entry.group, false);
    }
    // Remove subtracts the number stored in the entry, so the sum stays exact when a record
    // changes. An uploading record with a backup counts 3, and 2 once it is complete.
    record_names_ += entry.names;
    records_.emplace(id, std::move(entry));
  }

  void journal_index::remove(const std::string &id) {
    auto found = records_.find(id);
    if (found == records_.end()) {
      return;
    }
    // A reference into records_, so that map's entry must be erased last, after every other view
    // has used it.
    const auto &entry = found->second;
    by_touched_.erase({entry.touched, id});
    active_.erase(id);
    auto owner = owners_.find(entry.owner);
    if (owner != owners_.end()) {
      --owner->second.records;
      auto requests = owner->second.by_request.find(entry.request_id);
      if (requests != owner->second.by_request.end()) {
        requests->second.erase(id);
        if (requests->second.empty()) {
          owner->second.by_request.erase(requests);
        }
      }
      owner->second.finished.erase({entry.touched, id});
      // An owner's entry lives as long as either count is above zero, since folder journals need
      // it even without records.
      if (owner->second.records == 0 && owner->second.folders == 0) {
        owners_.erase(owner);
      }
    }
    if (!entry.group.empty()) {
      auto named = group_records_.find(entry.group);
      // The mirror of add: at the step from 1 to 0 the group's folder journals become unnamed. The
      // zero entry is erased because folder_named tests only for presence.
      if (named != group_records_.end() && --named->second == 0) {
        group_records_.erase(named);
        refresh_group(entry.group, true);
      }
    }
    record_names_ -= entry.names;
    records_.erase(found);
  }

  void journal_index::index_folder(const std::string &key, const std::string &owner, const std::string &group,
                                   std::optional<std::int64_t> touched) {
    // Forgetting first keeps a journal that is indexed again from being counted twice, and removes
    // it from its old time and group.
    forget_folder(key);
    ++owners_[owner].folders;
    if (touched) {
      folders_by_touched_.emplace(*touched, key);
    }
    auto both = group_of(owner, group);
    group_folders_[both].insert(key);
    folders_.emplace(key, folder_entry {owner, both, touched});
    // Must come after folders_ has the key, as both calls look it up there.
    refresh_unnamed(key, !folder_named(key));
  }

  void journal_index::forget_folder(const std::string &key) {
    auto found = folders_.find(key);
    if (found == folders_.end()) {
      return;
    }
    // Done while the folder entry and its owner still exist, because the call needs both.
    refresh_unnamed(key, false);
    if (found->second.touched) {
      folders_by_touched_.erase({*found->second.touched, key});
    }
    auto keys = group_folders_.find(found->second.group);
    if (keys != group_folders_.end()) {
      keys->second.erase(key);
      if (keys->second.empty()) {
        group_folders_.erase(keys);
      }
    }
    auto owner = owners_.find(found->second.owner);
    if (owner != owners_.end()) {
      --owner->second.folders;
      if (owner->second.records == 0 && owner->second.folders == 0) {
        owners_.erase(owner);
      }
    }
    folders_.erase(found);
  }

  void journal_index::refresh_group(const std::string &group, bool unnamed) {
    auto keys = group_folders_.find(group);
    if (keys == group_folders_.end()) {
      return;
    }
    for (const auto &key : keys->second) {
      refresh_unnamed(key, unnamed);
    }
  }

  void journal_index::refresh_unnamed(const std::string &key, bool unnamed) {
    auto found = folders_.find(key);
    // Folder journals without a time of use never expire and are never given up.
    if (found == folders_.end() || !found->second.touched) {
      return;
    }
    auto item = std::make_pair(*found->second.touched, key);
    // The owner's entry is present here: each indexed folder is counted in it, and that count
    // keeps it alive. Both sets get the same pair, so the overall and the per-owner order agree.
    auto &owner = owners_[found->second.owner].unnamed_folders;
    if (unnamed) {
      unnamed_folders_.insert(item);
      owner.insert(item);
    }
    else {
      unnamed_folders_.erase(item);
      owner.erase(item);
    }
  }

  std::optional<std::string> journal_index::find_request(const std::string &owner, const std::string &request_id) const {
    auto found = owners_.find(owner);
    if (found == owners_.end()) {
      return std::nullopt;
    }
    auto ids = found->second.by_request.find(request_id);
    if (ids == found->second.by_request.end() || ids->second.empty()) {
      return std::nullopt;
    }
    // Several records may share a request id; the smallest id wins, so the answer does not depend
    // on the order of loading.
    return *ids->second.begin();
  }

  std::size_t journal_index::records_of(const std::string &owner) const {
    auto found = owners_.find(owner);
    return found == owners_.end() ? 0 : found->second.records;
  }

  std::size_t journal_index::folders_of(const std::string &owner) const {
    auto found = owners_.find(owner);
    return found == owners_.end() ? 0 : found->second.folders;
  }

  std::vector<std::string> journal_index::oldest_finished(const std::string &owner, std::size_t count) const {
    auto found = owners_.find(owner);
    return found == owners_.end() ? std::vector<std::string>() : first_ids(found->second.finished, count);
  }

  std::string journal_index::largest_owner() const {
    const std::string *largest = nullptr;
    std::size_t most = 0;
    for (const auto &[owner, entry] : owners_) {
      // Strictly greater, so on a tie the first owner in name order is chosen, and one with folder
      // journals alone is never returned.
      if (entry.records > most) {
        most = entry.records;
        largest = &owner;
      }
    }
    return largest ? *largest : std::string();
  }

  std::vector<std::string> journal_index::touched_until(std::int64_t cutoff) const {
    return ids_until(by_touched_, cutoff);
  }

  // Journals without a time of use are not in this set, so no cutoff reaches them.
  std::vector<std::string> journal_index::folders_touched_until(std::int64_t cutoff) const {
    return ids_until(folders_by_touched_, cutoff);
  }

  std::vector<std::string> journal_index::oldest_unnamed_folders(const std::string &owner, std::size_t count) const {
    if (owner.empty()) {
      return first_ids(unnamed_folders_, count);
    }
    auto found = owners_.find(owner);
    return found == owners_.end() ? std::vector<std::string>() : first_ids(found->second.unnamed_folders, count);
  }

  // An unknown key gives false, just like a known journal whose group has no records.
  bool journal_index::folder_named(const std::string &key) const {
    auto found = folders_.find(key);
    return found != folders_.end() && group_records_.count(found->second.group) > 0;
  }

}  // namespace file_transfer
