// Feeds arbitrary requests through the transfer entry of the pairing HTTPS
// server: the request head through the classification of its hooks (every
// request it accepts must respect its operation's bounds), the body through
// the metadata readers of "create" and "plan", and "read" ranges against one
// snapshot (every chunk must lie inside the snapshot and be at most 256 KiB).
//
// Input: a request head ending in an empty line, then the body. The first
// byte of the body, when there is one, picks the connection facts.
#include "pairing/transfer_request_head.h"

#include "httpkit/request_head.h"
#include "transfer/download_operations.h"
#include "transfer/download_store.h"
#include "transfer/transfer_digest.h"
#include "transfer/transfer_names.h"
#include "transfer/upload_journal.h"
#include "transfer/upload_operations.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

  namespace fs = std::filesystem;

  // Every store call in this harness passes this one owner, so the uploads and the snapshot made
  // at setup belong to the same caller as the fuzzed requests.
  const std::string owner = "browser:" + std::string(64, 'F');

  // Aborting is what makes the fuzzer keep the input. It also skips the atexit handlers, so the
  // stores' directory stays on disk after a finding.
  [[noreturn]] void bound_broken(const char *what) {
    std::fprintf(stderr, "accepted request breaks its bounds: %s\n", what);
    std::abort();
  }

  // State shared by every input of a run: the journal and the download store live in memory beside
  // the directories they are called with. The snapshot's id and size come from the reply that
  // created it.
  struct stores {
    fs::path directory;
    fs::path uploads;
    fs::path downloads;
    fs::path download_state;
    file_transfer::upload_journal journal;
    file_transfer::download_store store;
    std::string snapshot_id;
    std::uint64_t snapshot_bytes = 0;
  };

  // Stores in a private directory, on tmpfs where there is one: an owner
  // with eight active uploads (so creates are read and refused without
  // writing), and one ready snapshot of 300,001 bytes.
  stores &shared_stores() {
    // The lambda runs once, on the first input. The object is never deleted, so the exit handler
    // registered below can still read its directory.
    static stores *made = [] {
      auto *s = new stores;
      std::string pattern = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "transfer-fuzz-XXXXXX";
      // mkdtemp writes the real name over the six X characters in the string's own buffer, so the
      // pattern is the finished path afterwards.
      if (!::mkdtemp(pattern.data())) {
        std::abort();
      }
      s->directory = pattern;
      s->uploads = s->directory / "uploads";
      s->downloads = s->directory / "downloads";
      s->download_state = s->directory / "download-state";
      fs::create_directories(s->uploads);
      fs::create_directories(s->downloads);
      std::atexit([] { std::error_code ignored; fs::remove_all(shared_stores().directory, ignored); });
      // No chunk ever follows these creates, so each upload stays unfinished for the whole run.
      for (int i = 0; i < 8; ++i) {
        nlohmann::json body = {{"request_id", "active-" + std::to_string(i)}, {"name", "f" + std::to_string(i)}, {"bytes", 10},
                               {"sha256", std::string(64, '0')}};
        file_transfer::handle_upload_request(s->journal, owner, {"create", {}, body.dump(), 0, false}, s->uploads.string(), 0);
      }
      {
        // The inner block closes the stream before the listing below, so the file has its full
        // size by then. At 300,001 bytes it is 37,857 longer than one 256 KiB chunk, so both a
        // full chunk and a short tail can be asked for.
        std::ofstream out(s->downloads / "snapshot.bin", std::ios::binary);
        out << std::string(300001, 's');
      }
      // A download names the version it wants, so the listing has to come first. The directory
      // holds a single file, which makes entry 0 the snapshot's source; at() throws if either
      // reply lacks a field.
      auto listing = file_transfer::handle_download_request(s->store, owner, "browse", {}, 0, {}, s->downloads.string(),
                                                           s->download_state.string(), 0);
      nlohmann::json body = {{"request_id", "fuzz"}, {"path", "snapshot.bin"}, {"version", listing.body.at("entries")[0].at("version")}};
      auto snapshot = file_transfer::handle_download_request(s->store, owner, "download", {}, 0, body.dump(), s->downloads.string(),
                                                            s->download_state.string(), 0);
      s->snapshot_id = snapshot.body.at("id");
      s->snapshot_bytes = snapshot.body.at("bytes");
      return s;
    }();
    return *made;
  }

  // Checks two routes and lets the others pass, since only these carry values that later code
  // would act on. A decision that breaks a bound ends the process.
  void check_accepted(const pairhttp::transfer_decision &decision) {
    using pairhttp::transfer_route;
    if (decision.route == transfer_route::streamed_upload) {
      // The digest is optional: an empty one passes, any other must be 64 hex digits.
      if (decision.declared_length > file_transfer::largest_exact_byte_count || !file_transfer::is_portable_filename(decision.name) ||
          (!decision.expected_sha256.empty() && !file_transfer::is_hex64(decision.expected_sha256))) {
        bound_broken("streamed upload");
      }
    }
    if (decision.route == transfer_route::resumable) {
      const auto &operation = decision.operation;
      if (decision.declared_length > pairhttp::resumable_body_bound(operation) || decision.owner.empty()) {
        bound_broken("resumable body");
      }
      // The identifier means something different per operation: a 32-digit hex id for these six, a
      // path for browse and manifest, a request id for lookup.
      bool addresses_one = operation == "read" || operation == "release" || operation == "status" || operation == "chunk" ||
                           operation == "complete" || operation == "cancel";
      if (addresses_one && !file_transfer::is_hex32(decision.identifier)) {
        bound_broken("transfer id");
      }
      if ((operation == "browse" || operation == "manifest") && decision.identifier.size() > 1024) {
        bound_broken("browse path");
      }
      if (operation == "lookup" && !file_transfer::is_request_id(decision.identifier)) {
        bound_broken("request id");
      }
      // Six characters are enough to write 262144, the chunk cap. The side flag is compared both
      // ways, so an upload operation marked as a download fails as well.
      if (decision.count.size() > 6 || decision.download_side != browser::files::is_download_action(operation)) {
        bound_broken("read count or side");
      }
    }
  }

  // A refusal is a valid outcome for any offset or count; only a 200 reply has a range to check.
  void read_against_snapshot(stores &s, std::uint64_t offset, const std::string &count) {
    auto reply = file_transfer::handle_download_request(s.store, owner, "read", s.snapshot_id, offset, count, s.downloads.string(),
                                                       s.download_state.string(), 0);
    if (reply.status != 200) {
      return;
    }
    auto data = reply.body.at("data").get<std::string>();
    // The byte count is worked out from the Base64 text without decoding it: four characters give
    // three bytes, less one per padding sign. A one-byte chunk is four characters ending in "==",
    // so 4 / 4 * 3 - 2 = 1.
    auto length = data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
    if (length > file_transfer::largest_read_chunk || offset + length > s.snapshot_bytes) {
      bound_broken("read range");
    }
  }

}  // namespace

// Splits the input at the first empty line, classifies the head, then gives the body to the
// readers whether or not the head was accepted. Input without an empty line, or with a head that
// does not parse, is dropped early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto &s = shared_stores();
  std::string input(reinterpret_cast<const char *>(data), size);
  auto end = input.find("\r\n\r\n");
  if (end == std::string::npos) {
    return 0;
  }
  // The four separator bytes stay with the head, because the parser reads up to the empty line.
  std::istringstream head_text(input.substr(0, end + 4));
  std::string body = input.substr(end + 4);

  pairhttp::transfer_request_head head;
  std::string query, version;
  if (!httpkit::parse_request_head(head_text, head.method, head.path, query, version, head.headers)) {
    return 0;
  }
  head.query = httpkit::parse_query_string(query);

  // The byte is read but not removed, so it is also the first byte of the JSON the readers get.
  // 0xC5 gives a paired connection with a certificate, an invalid token, both directions enabled
  // and a 1 MiB limit. A body starting with '{' (0x7B) has downloads disabled.
  std::uint8_t facts = body.empty() ? 0xFF : static_cast<std::uint8_t>(body[0]);
  pairhttp::transfer_environment environment;
  environment.paired_connection = facts & 1;
  environment.certificate_sha256 = facts & 4 ? std::string(64, 'c') : std::string();
  environment.starting_or_stopping = facts & 8;
  environment.pre_auth = facts & 16;
  environment.bearer_token_valid = [facts](const std::string &, const std::string &) { return (facts & 32) != 0; };
  environment.settings.upload_enabled = facts & 64;
  environment.settings.download_enabled = facts & 128;
  environment.settings.download_root = "/nonexistent";
  // The low two bits give 0 to 3 MiB. Bit 0 is also the paired flag, so a paired connection has a
  // limit of 1 or 3 MiB.
  environment.settings.max_bytes = (facts & 3) * 1048576;
  auto decision = pairhttp::classify_transfer_request(head, environment);
  check_accepted(decision);

  // The body readers take anything; their refusals are replies, never faults.
  file_transfer::handle_upload_request(s.journal, owner, {"create", {}, body, 0, false}, s.uploads.string(), 0);
  file_transfer::handle_upload_request(s.journal, owner, {"plan", {}, body, 0, false}, s.uploads.string(), 0);
  // An accepted read uses the offset and count from its head. Otherwise a body of eight bytes or
  // more supplies them, so ranges are tried without a valid read head.
  if (decision.route == pairhttp::transfer_route::resumable && decision.operation == "read") {
    read_against_snapshot(s, decision.offset, decision.count);
  }
  else if (body.size() >= 8) {
    std::uint64_t offset = 0;
    for (int i = 0; i < 8; ++i) {
      offset = offset << 8 | static_cast<std::uint8_t>(body[i]);
    }
    // The remainder runs from 0 to 300,002, which covers the exact end of the snapshot and one
    // byte past it. The count is up to seven bytes, one more than an accepted head may carry; with
    // a body of exactly eight bytes it is empty.
    read_against_snapshot(s, offset % (s.snapshot_bytes + 2), body.substr(8, 7));
  }
  return 0;
}
