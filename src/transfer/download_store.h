#pragma once
// The download snapshot store: verified copies of the files clients chose,
// kept in ".quillmere-download-state" in the configuration directory (never
// inside the browsed root), one record per snapshot. One host process owns
// it (an exclusive lock on "store.lock"); every use holds `mutex` throughout.

#include "transfer/transfer_fs.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace file_transfer {

  inline constexpr std::string_view download_store_marker = "quillmere-downloads-1";
  inline constexpr std::size_t most_snapshot_records = 16384;

  class download_store {
  public:
    std::mutex mutex;
    directory_ptr root;
    directory_ptr state_dir;  // present exactly while the store is open
    file_ptr lock_file;
    std::map<std::string, nlohmann::json> records;

    bool is_open() const { return state_dir != nullptr; }

    // All of these need `mutex`. Failures throw; the caller resets.
    void open(const std::string &download_root, const std::string &state_directory);
    void save_record(const nlohmann::json &record);
    void expire_snapshots();
    void reset() noexcept;

    // The canonical root, ":" and the root directory's identity: replacing or
    // moving the root changes it, which retires every snapshot made from it.
    std::string root_text() const;

  private:
    void take_lock();
    void adopt_directory();
    void load_records();
  };

}  // namespace file_transfer
