#pragma once
// The upload journal: one JSON record per resumable transfer, the received
// data of unfinished transfers, folder journals and streamed-upload staging
// files, all in ".quillmere-transfer-state" inside the upload directory. One
// host process owns it (an exclusive lock on "store.lock"); inside the
// process every user holds `mutex` for the whole of its work.

#include "transfer/journal_index.h"
#include "transfer/streamed_upload.h"
#include "transfer/transfer_fs.h"
#include "transfer/transfer_reply.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace file_transfer {

  inline constexpr std::string_view journal_marker = "quillmere-transfer-journal-1";
  inline constexpr std::size_t most_journal_records = 16384;
  // Each client's share: past it, the client's own finished records go first.
  inline constexpr std::size_t most_records_per_owner = 8191;
  inline constexpr std::size_t most_folders_per_owner = 4095;

  class upload_journal {
  public:
    upload_journal();

    std::mutex mutex;
    directory_ptr root;
    directory_ptr state;  // present exactly while the journal is open
    std::shared_ptr<journal_file> lock;
    std::map<std::string, nlohmann::json> records;
    journal_index index;

    bool is_open() const { return state != nullptr; }

    // All of these need `mutex`. Failures throw; the caller resets.
    void open(const std::string &upload_directory);
    void save_record(const nlohmann::json &record);
    void mark_complete(nlohmann::json &record, const directory_handle &destination, const std::string &saved_as);
    void expire(std::int64_t now);
    void reset() noexcept;

    // A folder journal written (or about to be removed) by a folder upload.
    void folder_written(const std::string &key, const nlohmann::json &folder);

    // Before a create of `owner`: the owner's own finished records go first
    // once it holds its share, then, while the journal is full, folder
    // journals no record names and the finished records of whoever holds
    // the most. Removes what expiry would, only earlier.
    void make_room(const std::string &owner, std::size_t names_wanted);
    // Before `owner` makes a folder journal: its own ones that no record names go first.
    void make_folder_room(const std::string &owner);
    // What the state directory holds, as far as the journal can tell without listing it.
    std::size_t estimated_names() const;
    // Lists the state directory to count the names the journal did not make
    // itself; done when it opens and by the maintenance step.
    void recount_names();

    // Publication, replacement and the settling of interrupted ones.
    transfer_reply publish(nlohmann::json &record);
    void replace(nlohmann::json &record);
    void settle(nlohmann::json &record);

    // Opens the journal and makes a streamed upload's staging file in its
    // state directory, holding a share of the file lock.
    std::unique_ptr<streamed_upload> start_streamed_upload(const std::string &upload_directory, const std::string &name,
                                                           std::uint64_t declared, const std::string &expected_sha256);

    std::string part_name(const nlohmann::json &record) const;

  private:
    void check_unmarked_entries();
    void take_file_lock();
    void load_records();
    void clean_up_leftovers();
    void load_folder_journals();
    void remove_staging_folder(const std::string &name);
    void expire_folder_journals(std::int64_t now);
    void drop_record(const std::string &id);
    void drop_records(const std::vector<std::string> &ids);
    void drop_folders(const std::vector<std::string> &keys);
    // How far the journal would be over its bounds with `names_wanted` more names.
    std::size_t excess(std::size_t names_wanted) const;
    transfer_reply start_replacement(nlohmann::json &record, const directory_handle &destination);

    // The lock a running streamed upload may still hold after a reset: the
    // next open takes it over instead of locking the file a second time.
    std::weak_ptr<journal_file> held_lock_;
    std::shared_ptr<staging_registry> staging_;
    // Names the open found beyond what the index accounts for.
    std::size_t other_names_ = 0;
    // Why a folder journal could not be read at the open; fails every expiry.
    std::string folder_fault_;
  };

  // Record fields that may be absent, read with their defaults.
  std::string text_or(const nlohmann::json &record, const char *key, const char *fallback);

  // The answer that reports one transfer record, always sent with 200.
  nlohmann::json upload_status_reply(const nlohmann::json &record);
  transfer_reply status_answer(const nlohmann::json &record);

}  // namespace file_transfer
