#pragma once
// What the upload journal knows about its records and folder journals
// without reading a file or walking every record: each client's records by
// request id and its finished ones oldest first, every record by the time of
// its last use, the folder journals with the records that name their group,
// and how many names all of that takes in the state directory. Rebuilt from
// the files whenever the journal opens, so nothing of it is stored.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace file_transfer {

  // A member's text; empty when it is missing or not a string.
  std::string text_member(const nlohmann::json &object, const char *key);

  class journal_index {
  public:
    void clear();

    // After a record was loaded or saved: adds it or brings its entry up to date.
    void index_record(const nlohmann::json &record);
    void forget_record(const std::string &id);

    // After a folder journal was loaded or written.
    void index_folder(const std::string &key, const std::string &owner, const std::string &group,
                      std::optional<std::int64_t> touched);
    void forget_folder(const std::string &key);

    // The first record (in id order) of the owner with that request id.
    std::optional<std::string> find_request(const std::string &owner, const std::string &request_id) const;
    std::size_t records_of(const std::string &owner) const;
    std::size_t folders_of(const std::string &owner) const;
    // At most `count` finished records of the owner, used longest ago first.
    std::vector<std::string> oldest_finished(const std::string &owner, std::size_t count) const;
    // The owner with the most records; empty without records.
    std::string largest_owner() const;
    // Records used at or before `cutoff`, in the order of their last use.
    std::vector<std::string> touched_until(std::int64_t cutoff) const;
    // Folder journals used at or before `cutoff`.
    std::vector<std::string> folders_touched_until(std::int64_t cutoff) const;
    // Records in "uploading", "publishing" or "replacing".
    const std::set<std::string> &active() const { return active_; }
    // At most `count` folder journals no record names, used longest ago
    // first; of any owner when `owner` is empty.
    std::vector<std::string> oldest_unnamed_folders(const std::string &owner, std::size_t count) const;
    bool folder_named(const std::string &key) const;

    // Names the indexed records and folder journals take in the state directory.
    std::size_t names() const { return record_names_ + folders_.size(); }

  private:
    struct record_entry {
      std::string owner;
      std::string request_id;
      std::int64_t touched = 0;
      bool finished = false;
      std::string group;  // owner and group id of a folder upload's record; empty for a single file
      std::size_t names = 0;
    };
    struct folder_entry {
      std::string owner;
      std::string group;  // owner and group id, as records name them
      std::optional<std::int64_t> touched;
    };
    struct owner_entry {
      std::size_t records = 0;
      std::size_t folders = 0;
      std::map<std::string, std::set<std::string>> by_request;
      std::set<std::pair<std::int64_t, std::string>> finished;
      std::set<std::pair<std::int64_t, std::string>> unnamed_folders;
    };

    void add(const std::string &id, record_entry entry);
    void remove(const std::string &id);
    // Files or drops the folder journal among those no record names.
    void refresh_unnamed(const std::string &key, bool unnamed);
    void refresh_group(const std::string &group, bool unnamed);

    std::map<std::string, record_entry> records_;
    std::set<std::pair<std::int64_t, std::string>> by_touched_;
    std::set<std::string> active_;
    std::map<std::string, owner_entry> owners_;
    std::map<std::string, folder_entry> folders_;
    std::set<std::pair<std::int64_t, std::string>> folders_by_touched_;
    std::map<std::string, std::size_t> group_records_;  // records naming each owner and group
    std::map<std::string, std::set<std::string>> group_folders_;  // the folder journals of each owner and group
    std::set<std::pair<std::int64_t, std::string>> unnamed_folders_;
    std::size_t record_names_ = 0;
  };

}  // namespace file_transfer
