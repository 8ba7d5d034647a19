/*
 * Serves the download actions on one store. A request enters through handle_download_request,
 * which holds the store's mutex throughout, opens the store, drops expired snapshots and then
 * picks the action. Listings show the live root, but file data is copied into the state directory
 * first and read back only from that copy, so a client gets one fixed version over many requests.
 * A record goes from "preparing" to "ready" and later to "released", and each step is saved before
 * the reply is built. Refusals are ordinary error replies; an exception ends in the outer
 * function, which resets the store.
 */
#include "transfer/download_operations.h"

#include "transfer/download_store.h"
#include "transfer/transfer_digest.h"
#include "transfer/transfer_fs.h"
#include "transfer/transfer_names.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <sys/statvfs.h>
#include <unistd.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    constexpr std::size_t browse_page = 256;
    // Measured in bytes of the entries' JSON text, not in entries.
    constexpr std::size_t largest_manifest = 1048576;
    constexpr std::size_t most_live_snapshots_per_owner = 32;

    // The store's expire_snapshots builds the same name by itself, so the two must change
    // together.
    std::string data_name(const std::string &id) {
      return id + ".data";
    }

    // The cursor is an index into a listing gathered anew on each call, not a held position. Only
    // "browse" is paged; a manifest comes whole or is refused.
    transfer_reply listing(download_store &store, const std::string &action, const std::string &path, std::uint64_t cursor) {
      auto chain = open_directory_chain(*store.root, path);
      nlohmann::json entries = nlohmann::json::array();
      std::uint64_t omitted = 0;
      chain.back()->list_entries(path, entries, action == "manifest", omitted);
      if (action == "manifest") {
        if (entries.dump().size() > largest_manifest) {
          return error_reply(413, "Folder manifest exceeds limit");
        }
        return {200, {{"status", true}, {"path", path}, {"entries", std::move(entries)}, {"omitted", omitted}}};
      }
      std::uint64_t count = entries.size();
      // A cursor equal to the count is valid and gives an empty page with a null "next". The check
      // also keeps the addition below from overflowing.
      if (cursor > count) {
        return error_reply(400, "Invalid directory cursor");
      }
      // With 600 entries, cursor 0 ends at 256, cursor 256 at 512, and cursor 512 at 600, where
      // "next" becomes null.
      auto end = std::min<std::uint64_t>(count, cursor + browse_page);
      nlohmann::json page = nlohmann::json::array();
      for (auto i = cursor; i < end; ++i) {
        page.push_back(std::move(entries[i]));
      }
      nlohmann::json next = end < count ? nlohmann::json(end) : nlohmann::json(nullptr);
      return {200, {{"status", true}, {"path", path}, {"entries", std::move(page)}, {"next", next}, {"omitted", omitted}}};
    }

    // The body of "read": empty means the largest chunk; else 1 to 262,144.
    std::uint64_t read_chunk_size(const std::string &body) {
      if (body.empty()) {
        return largest_read_chunk;
      }
      // Six digits are enough for 262144 and keep std::stoull from overflowing. Zero stands for
      // bad text; a value such as 999999 passes here and is refused by read_snapshot.
      if (body.size() > 6 || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
      }
      return std::stoull(body);
    }

    // Expects a record whose owner and root snapshot_action has already checked. An offset equal
    // to the size is allowed and returns an empty chunk, still with a digest.
    transfer_reply read_snapshot(download_store &store, const nlohmann::json &record, std::uint64_t offset, const std::string &body) {
      if (record.at("state") != "ready") {
        return error_reply(409, "Download snapshot is not available");
      }
      auto bytes = record.at("bytes").get<std::uint64_t>();
      if (offset > bytes) {
        return error_reply(400, "Invalid download offset");
      }
      auto id = record.at("id").get<std::string>();
      auto data = open_transfer_file(*store.state_dir, data_name(id), false, false);
      // Offsets are checked against the recorded size, so the data file must still have exactly
      // that size.
      if (regular_file_size(data->fd) != bytes) {
        return error_reply(500, "Download snapshot changed");
      }
      auto chunk = read_chunk_size(body);
      if (chunk < 1 || chunk > largest_read_chunk) {
        return error_reply(400, "Invalid download chunk size");
      }
      if (::lseek(data->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail("Cannot seek transfer file");
      }
      // The last chunk is cut to what is left: with 300000 bytes, offset 262144 and chunk 262144,
      // this gives 37856. The subtraction cannot wrap, because larger offsets were refused above.
      std::string bytes_read(static_cast<std::size_t>(std::min(chunk, bytes - offset)), '\0');
      std::size_t have = 0;
      // One read may return less than asked for, so it repeats until the chunk is full. Zero
      // before that means the file ended early.
      while (have < bytes_read.size()) {
        auto got = read_some(*data, bytes_read.data() + have, bytes_read.size() - have);
        if (got == 0) {
          return error_reply(500, "Incomplete snapshot");
        }
        have += got;
      }
      std::string digest;
      // The error text reaches the client, so the hashing failure is renamed to say what was being
      // hashed.
      try {
        digest = sha256_text(bytes_read);
      }
      catch (const std::runtime_error &) {
        fail("Cannot hash snapshot");
      }
      // The reply carries two digests: "sha256" covers the whole snapshot, "chunk_sha256" only the
      // bytes in this reply.
      auto reply = snapshot_reply(record);
      reply["offset"] = offset;
      reply["data"] = base64_text(bytes_read);
      reply["chunk_sha256"] = digest;
      return {200, std::move(reply)};
    }

    transfer_reply snapshot_action(download_store &store, const std::string &owner, const std::string &action, const std::string &id,
                                   std::uint64_t offset, const std::string &body) {
      auto found = store.records.find(id);
      if (found == store.records.end() || found->second.at("owner").get<std::string>() != owner) {
        // One answer for both, so that other owners' ids cannot be probed.
        return error_reply(404, "Download snapshot expired or unavailable");
      }
      auto &record = found->second;
      // Any request by the owner postpones the expiry, even one refused further down.
      record["touched"] = now_seconds();
      store.save_record(record);
      if (record.at("root").get<std::string>() != store.root_text()) {
        return error_reply(404, "Download root changed; refresh selection");
      }
      if (action == "release") {
        // The state is saved before the data goes, so a crash in between cannot leave a "ready"
        // record without its data. The record itself stays until it expires; it no longer counts
        // against the byte quota but still counts towards most_snapshot_records.
        record["state"] = "released";
        store.save_record(record);
        remove_entry(store.state_dir->fd, data_name(id));
        return {200, snapshot_reply(record)};
      }
      if (action == "read") {
        return read_snapshot(store, record, offset, body);
      }
      // Every action other than "release" and "read" ends here, unknown names included.
      return error_reply(409, "Download snapshot is not available");
    }

    // Stops at the largest value instead of wrapping: 2^62 times four would come out as 0 and
    // refuse every snapshot.
    std::uint64_t saturating_times_four(std::uint64_t value) {
      return value > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : value * 4;
    }

    // Copies the source into the snapshot's data file, proves the copy equal
    // and returns its digest.
    std::string copy_snapshot(download_store &store, const std::string &id, journal_file &source, std::uint64_t size, const std::string &version) {
      auto name = data_name(id);
      // An interrupted attempt may have left this file behind. It is then opened rather than
      // created, and the truncation drops its old bytes before the copy starts over.
      auto data = open_transfer_file(*store.state_dir, name, !entry_exists(store.state_dir->fd, name), true);
      truncate_at(*data, 0);
      if (::lseek(source.fd, 0, SEEK_SET) < 0) {
        fail("Cannot seek transfer file");
      }
      std::vector<char> block(65536, '\0');
      std::uint64_t copied = 0;
      while (auto got = read_some(source, block.data(), block.size())) {
        // Checked before writing, so the copy never outgrows the size that was reserved. Since
        // copied never exceeds size, the subtraction cannot wrap: with size 100000 and 65536
        // copied, a read of more than 34464 bytes fails.
        if (got > size - copied) {
          fail("Source grew while snapshotting");
        }
        write_all(*data, std::string_view(block.data(), got));
        copied += got;
      }
      // The data must be on disk before prepare_snapshot saves the record as "ready".
      sync_file(data->fd);
      // The size alone would miss a change that kept the length, so the revision is compared too.
      if (copied != size || file_revision(source.fd) != version) {
        fail("Source changed while snapshotting");
      }
      // Both files are read again for this comparison. The revision is checked once more
      // afterwards to cover changes made during that second reading.
      auto digest = sha256_file(*data);
      if (digest != sha256_file(source) || file_revision(source.fd) != version) {
        fail("Source changed while snapshotting");
      }
      return digest;
    }

  }  // namespace

  std::string base64_text(std::string_view bytes) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends and the resize cuts off. Five bytes need 4 * 2 + 1 = 9, of which 8 are kept.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    auto written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), reinterpret_cast<const unsigned char *>(bytes.data()),
                                   static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
  }

  nlohmann::json snapshot_reply(const nlohmann::json &record) {
    // A record gets its digest only once the copy is proved, so a missing one is normal. Owner,
    // root, request id and time of use stay out of the reply.
    auto sha = record.find("sha256");
    return {
      {"status", true},
      {"protocol", 2},
      {"id", record.at("id")},
      {"state", record.at("state")},
      {"name", record.at("name")},
      {"path", record.at("path")},
      {"version", record.at("version")},
      {"bytes", record.at("bytes")},
      {"sha256", sha == record.end() ? nlohmann::json("") : *sha},
      {"chunk_bytes", largest_read_chunk},
    };
  }

  // The request id makes this repeatable: the same owner and id find the same record again. One
  // left in "preparing" is copied anew under its old id; otherwise a new record is made.
  transfer_reply prepare_snapshot(download_store &store, const std::string &owner, const std::string &text, std::uint64_t max_bytes) {
    auto body = nlohmann::json::parse(text);
    auto request_id = body.at("request_id").get<std::string>();
    auto path = body.at("path").get<std::string>();
    auto version = body.at("version").get<std::string>();
    auto session = body.contains("session_id") ? body.at("session_id").get<std::string>() : std::string();
    if (!is_request_id(request_id)) {
      return error_reply(400, "Invalid request identity");
    }
    auto components = parse_relative_path(path);
    // Every component is tested, so nothing below a staging folder can be fetched either.
    for (const auto &component : components) {
      if (begins_with(component, staging_prefix)) {
        return error_reply(403, "Private path denied");
      }
    }
    auto root = store.root_text();

    nlohmann::json *record = nullptr;
    for (auto &[id, candidate] : store.records) {
      if (candidate.at("owner").get<std::string>() == owner && candidate.at("request_id").get<std::string>() == request_id) {
        record = &candidate;
        break;
      }
    }
    if (record) {
      if (record->at("root").get<std::string>() != root) {
        return error_reply(404, "Download root changed");
      }
      // A client that names a snapshot must get that very one. Without a matching record it is
      // told so, rather than silently given a new snapshot.
      if (!session.empty() && session != record->at("id").get<std::string>()) {
        return error_reply(404, "Download snapshot identity changed");
      }
      if (record->at("path").get<std::string>() != path || record->at("version").get<std::string>() != version) {
        return error_reply(409, "Download request changed");
      }
      // A finished record is answered as it stands. This includes "released", so repeating a
      // request does not bring its data back.
      if (record->at("state") != "preparing") {
        (*record)["touched"] = now_seconds();
        store.save_record(*record);
        return {200, snapshot_reply(*record)};
      }
    }
    else if (!session.empty()) {
      return error_reply(404, "Download snapshot expired; refresh selection");
    }

    // For "a/b/c.txt" the chain is opened for "a/b" and the file is the last component; without a
    // slash the folder is the root itself.
    auto slash = path.rfind('/');
    auto chain = open_directory_chain(*store.root, slash == std::string::npos ? std::string() : path.substr(0, slash));
    auto source = open_transfer_file(*chain.back(), components.back(), false, false);
    // Checked on the open descriptor that is also copied from, so replacing the path afterwards
    // does not switch the source.
    if (file_revision(source->fd) != version) {
      return error_reply(409, "Source changed since selection; refresh the browser");
    }
    auto size = regular_file_size(source->fd);
    // load_records refuses records above this size, so saving one would keep the whole store from
    // opening again.
    if (size > largest_exact_byte_count) {
      return error_reply(413, "Source exceeds the exact protocol byte-counter range");
    }
    if (max_bytes != 0 && size > max_bytes) {
      return error_reply(413, "Source exceeds transfer size limit");
    }

    // Only a new snapshot is measured against the limits; a resumed one already counted when its
    // record was made.
    if (!record) {
      // Sums this file and the unreleased snapshots of all owners, as the byte quota is shared;
      // only the live count is per owner.
      std::uint64_t reserved = size;
      std::size_t owner_live = 0;
      for (const auto &[id, other] : store.records) {
        if (other.at("state") == "released") {
          continue;
        }
        auto other_bytes = other.at("bytes").get<std::uint64_t>();
        if (other_bytes > std::numeric_limits<std::uint64_t>::max() - reserved) {
          return error_reply(429, "Snapshot reservations exceed storage accounting range");
        }
        reserved += other_bytes;
        owner_live += other.at("owner").get<std::string>() == owner ? 1 : 0;
      }
      struct statvfs space {};
      if (::fstatvfs(store.state_dir->fd, &space) != 0) {
        fail("Cannot query snapshot space");
      }
      // Without a size limit, the quota is the whole size of the file system. With a limit of 1
      // GiB it is 4 GiB: if 3.5 GiB are reserved, a 512 MiB file just fits and a larger one is
      // refused.
      auto quota = max_bytes != 0 ? saturating_times_four(max_bytes) : static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
      if (store.records.size() >= most_snapshot_records || owner_live >= most_live_snapshots_per_owner || quota < reserved) {
        return error_reply(429, "Download snapshot quota reached");
      }
      // f_bavail counts the blocks open to unprivileged processes, which can be fewer than all the
      // free ones.
      if (static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize < size) {
        return error_reply(507, "Insufficient snapshot space");
      }
      auto id = random_transfer_id("Cannot allocate snapshot");
      nlohmann::json created = {
        {"id", id},
        {"owner", owner},
        {"request_id", request_id},
        {"path", path},
        {"name", components.back()},
        {"version", version},
        {"bytes", size},
        {"state", "preparing"},
        {"touched", now_seconds()},
        {"root", root},
      };
      // Saved before any data is written, so the data file always has a record through which it
      // can expire. The map gets it only after the save succeeded.
      store.save_record(created);
      record = &store.records.emplace(id, std::move(created)).first->second;
    }

    // From here new and resumed records take the same path. The digest and "ready" are saved
    // together, after the copy is synced and proved.
    auto id = record->at("id").get<std::string>();
    (*record)["sha256"] = copy_snapshot(store, id, *source, size, version);
    (*record)["state"] = "ready";
    (*record)["touched"] = now_seconds();
    store.save_record(*record);
    return {200, snapshot_reply(*record)};
  }

  transfer_reply handle_download_request(download_store &store, const std::string &owner, const std::string &action,
                                         const std::string &id, std::uint64_t offset, const std::string &body,
                                         const std::string &download_root, const std::string &state_directory,
                                         std::uint64_t max_bytes) {
    // Held for the whole action, including a long copy, so requests on one store run one at a
    // time.
    std::lock_guard lock(store.mutex);
    if (owner.empty() || download_root.empty()) {
      return error_reply(403, "Downloads are not configured");
    }
    try {
      store.open(download_root, state_directory);
      // Runs before the action, so an expired id is already unknown to it and its space is free
      // again.
      store.expire_snapshots();
      if (action == "browse" || action == "manifest") {
        // For listings the id parameter carries the path and the offset carries the cursor.
        return listing(store, action, id, offset);
      }
      if (action == "download") {
        return prepare_snapshot(store, owner, body, max_bytes);
      }
      return snapshot_action(store, owner, action, id, offset, body);
    }
    catch (const std::exception &error) {
      // Memory may be ahead of the disk, for example when a save failed after a record was
      // changed. Dropping everything makes the next request load the saved records again.
      store.reset();
      return error_reply(409, std::string("Download unavailable: ") + error.what());
    }
  }

}  // namespace file_transfer
