/*
 * Keeps the snapshot records in memory and on disk, one JSON file each beside its data file.
 * Opening takes the lock, checks the directory and its format marker, and only then loads the
 * records, so no second process can work on them meanwhile. Afterwards callers change `records`
 * and save each change themselves. A failure may leave the store half open, and reset() is the way
 * back to a state that open() can start from.
 */
#include "transfer/download_store.h"

#include "foundation/json_text.h"
#include "foundation/utf8_text.h"

#include "transfer/transfer_names.h"
#include "transfer/transfer_reply.h"

#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    // 32 hex digits and ".json" make 37 characters, so the lock, the marker and the data files are
    // passed over.
    bool is_record_file(const std::string &name) {
      return name.size() == 37 && name.ends_with(".json") && is_hex32(std::string_view(name).substr(0, 32));
    }

    // Bounded so that the subtraction of times in expire_snapshots cannot overflow.
    constexpr std::int64_t largest_touched = (std::int64_t {1} << 62) - 1;

  }  // namespace

  void download_store::open(const std::string &download_root, const std::string &state_directory) {
    // state_dir is set before the lock, the checks and the loading. If one of those throws, the
    // store looks open until reset() is called.
    if (state_dir) {
      return;
    }
    root = open_root_directory(std::filesystem::canonical(download_root));
    std::filesystem::create_directories(state_directory);
    state_dir = open_root_directory(std::filesystem::canonical(state_directory));
    take_lock();
    struct stat status {};
    if (::fstat(state_dir->fd, &status) != 0 || status.st_uid != ::geteuid() || ::fchmod(state_dir->fd, 0700) != 0) {
      fail("Unsafe download store");
    }
    adopt_directory();
    load_records();
  }

  void download_store::take_lock() {
    bool existed = entry_exists(state_dir->fd, "store.lock");
    lock_file = open_transfer_file(*state_dir, "store.lock", !existed, true);
    // Does not wait for another holder. The lock lasts as long as this descriptor stays open.
    if (::flock(lock_file->fd, LOCK_EX | LOCK_NB) != 0) {
      fail("Another Host owns the download store");
    }
  }

  void download_store::adopt_directory() {
    if (!entry_exists(state_dir->fd, "format")) {
      // A directory holding anything of someone else's is never adopted.
      for (const auto &name : list_names(state_dir->fd)) {
        if (name != "store.lock" && name != "format.new") {
          fail("Unrecognized download store");
        }
      }
      state_dir->write_durably("format", download_store_marker);
    }
    if (read_bounded(*state_dir, "format", state_file_limit) != download_store_marker) {
      fail("Unsupported download store");
    }
  }

  void download_store::load_records() {
    for (const auto &name : list_names(state_dir->fd)) {
      if (!is_record_file(name)) {
        continue;
      }
      auto record = nlohmann::json::parse(read_bounded(*state_dir, name, state_file_limit));
      auto id = name.substr(0, 32);
      // An unsigned value past the signed range reads as negative.
      auto touched = record.at("touched").get<std::int64_t>();
      // The id must match the file name, because saving builds the name from the id while expiry
      // builds it from the map key.
      if (record.at("id").get<std::string>() != id || !is_request_id(record.at("request_id").get<std::string>()) ||
          record.at("bytes").get<std::uint64_t>() > largest_exact_byte_count || touched < 0 || touched > largest_touched) {
        fail("Invalid download record");
      }
      if (records.size() > most_snapshot_records - 1) {
        fail("Download store exceeds limit");
      }
      records.emplace(id, std::move(record));
    }
  }

  // Writes the file only; the caller keeps `records` in step.
  void download_store::save_record(const nlohmann::json &record) {
    state_dir->write_durably(record.at("id").get<std::string>() + ".json", json_text(record));
  }

  void download_store::expire_snapshots() {
    auto now = now_seconds();
    for (auto it = records.begin(); it != records.end();) {
      // An age of exactly expiry_seconds already expires. A time in the future gives a negative
      // age and is kept.
      if (now - it->second.at("touched").get<std::int64_t>() < expiry_seconds) {
        ++it;
        continue;
      }
      // The record goes first: a crash may leave orphan data, never a record without it.
      remove_entry(state_dir->fd, it->first + ".json");
      // Without this sync the two removals could reach the disk in either order.
      sync_directory(state_dir->fd);
      remove_entry(state_dir->fd, it->first + ".data");
      it = records.erase(it);
    }
  }

  // Clearing state_dir is what makes the next open() load again; closing the lock file lets
  // another process take the store.
  void download_store::reset() noexcept {
    records.clear();
    state_dir.reset();
    root.reset();
    lock_file.reset();
  }

  std::string download_store::root_text() const {
    // Kept in the snapshot records, which are JSON: a path that is not UTF-8
    // is written as the records show it. The identity tells roots apart.
    return utf8::well_formed(root->path_text()) + ":" + directory_identity(root->fd);
  }

}  // namespace file_transfer
