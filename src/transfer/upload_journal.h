#pragma once
// The upload journal: one JSON record per resumable transfer, the received
// data of unfinished transfers, folder journals and streamed-upload staging
// files, all in ".quillmere-transfer-state" inside the upload directory. One
// host process owns it (an exclusive lock on "store.lock"); inside the
// process every user holds `mutex` for the whole of its work.

#include "transfer/streamed_upload.h"
#include "transfer/transfer_fs.h"
#include "transfer/transfer_reply.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace file_transfer {

  inline constexpr std::string_view journal_marker = "quillmere-transfer-journal-1";
  inline constexpr std::size_t most_journal_records = 16384;

  class upload_journal {
  public:
    upload_journal();

    std::mutex mutex;
    directory_ptr root;
    directory_ptr state;  // present exactly while the journal is open
    std::shared_ptr<journal_file> lock;
    std::map<std::string, nlohmann::json> records;

    bool is_open() const { return state != nullptr; }

    // All of these need `mutex`. Failures throw; the caller resets.
    void open(const std::string &upload_directory);
    void save_record(const nlohmann::json &record);
    void mark_complete(nlohmann::json &record, const directory_handle &destination, const std::string &saved_as);
    void expire(std::int64_t now);
    void reset() noexcept;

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
    void remove_staging_folder(const std::string &name);
    void expire_folder_journals(std::int64_t now);
    transfer_reply start_replacement(nlohmann::json &record, const directory_handle &destination);

    // The lock a running streamed upload may still hold after a reset: the
    // next open takes it over instead of locking the file a second time.
    std::weak_ptr<journal_file> held_lock_;
    std::shared_ptr<staging_registry> staging_;
  };

  // Record fields that may be absent, read with their defaults.
  std::string text_or(const nlohmann::json &record, const char *key, const char *fallback);

  // The answer that reports one transfer record, always sent with 200.
  nlohmann::json upload_status_reply(const nlohmann::json &record);
  transfer_reply status_answer(const nlohmann::json &record);

}  // namespace file_transfer
