// Downloads: bounded listings of the download root, verified snapshots that
// a client reads chunk by chunk, and the store that keeps them.
#include "transfer_fixture.h"

#include "transfer/download_operations.h"
#include "transfer/download_store.h"

#include <openssl/evp.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace transfer_test;

namespace {

  // Each test gets its own directory, store and default owner. Only the download root is created
  // here, so the store has to make its state directory itself. The store is declared after the
  // directory and is therefore destroyed before it.
  struct download_fixture {
    test_support::temp_directory directory {"download-test"};
    fs::path root = directory / "root";
    fs::path state = directory / "config" / ".quillmere-download-state";
    file_transfer::download_store store;
    std::string owner = "browser:" + std::string(64, 'A');

    download_fixture() { fs::create_directories(root); }

    // An empty `as` stands for the fixture's owner, so a test names an owner only when it needs a
    // second one. A `max_bytes` of 0 sets no limit that the files here reach: a 600000-byte file
    // passes with it.
    file_transfer::transfer_reply send(const std::string &action, const std::string &id = {}, std::uint64_t offset = 0,
                                       const std::string &body = {}, const std::string &as = {}, std::uint64_t max_bytes = 0) {
      return file_transfer::handle_download_request(store, as.empty() ? owner : as, action, id, offset, body, root.string(), state.string(),
                                                    max_bytes);
    }

    // Lists the parent folder and picks the entry whose path matches: "docs/big.bin" browses
    // "docs", while "a.txt" has no slash and browses the root. Only the page at offset 0 is
    // searched, and a path that is not on it yields an empty string.
    std::string version_of(const std::string &path) {
      auto slash = path.rfind('/');
      auto listing = send("browse", slash == std::string::npos ? "" : path.substr(0, slash));
      for (const auto &entry : listing.body.at("entries")) {
        if (entry.at("path") == path) {
          return entry.at("version");
        }
      }
      return {};
    }

    // Without an explicit version this browses first and sends the version the file has now, so
    // repeating a call after the file has changed sends a different version. Tests that need an
    // old version, or a path that cannot be listed, must pass one.
    file_transfer::transfer_reply download(const std::string &request_id, const std::string &path, const std::string &version = {},
                                           const std::string &as = {}) {
      nlohmann::json body = {{"request_id", request_id}, {"path", path}, {"version", version.empty() ? version_of(path) : version}};
      return send("download", {}, 0, body.dump(), as);
    }
  };

  // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
  // the padding has to be taken off again. A chunk of 75712 bytes arrives as 100952 characters
  // ending in "==", decodes to 75714 bytes and is cut by 2.
  std::string decoded(const std::string &base64) {
    std::string bytes((base64.size() / 4) * 3, '\0');
    auto length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()), reinterpret_cast<const unsigned char *>(base64.data()),
                                  static_cast<int>(base64.size()));
    bytes.resize(static_cast<std::size_t>(length) - (base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0));
    return bytes;
  }

}  // namespace

TEST(DownloadListings, PagesOfTheRootSkipWhatIsNotForClients) {
  download_fixture f;
  // These 297 files and the two folders "sub" and "zz" make 299 listed entries: a full page of 256
  // and a second one of 43.
  for (int i = 0; i < 297; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    write_file(f.root / name, "x");
  }
  fs::create_directories(f.root / "sub" / "deeper");
  write_file(f.root / "sub" / "deeper" / "inner.txt", "inner");
  write_file(f.root / "sub" / "z.txt", "z");
  fs::create_directories(f.root / "zz");
  // The link, the pipe and the file with the ".upload-" name are the three entries that the
  // listing leaves out but counts as omitted.
  fs::create_symlink("/etc", f.root / "link");
  ::mkfifo((f.root / "pipe").c_str(), 0600);
  write_file(f.root / (".upload-" + std::string(32, 'a')), "staging");

  auto first = f.send("browse");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body.at("entries").size(), 256u);
  EXPECT_EQ(first.body.at("next"), 256);
  EXPECT_EQ(first.body.at("omitted"), 3);
  // The version cannot be known beforehand, so it is taken from the reply itself. The comparison
  // still proves that the entry has these five fields and no others.
  EXPECT_EQ(first.body.at("entries")[0], (nlohmann::json {{"name", "f000"}, {"path", "f000"}, {"kind", "file"}, {"bytes", 1},
                                                          {"version", first.body.at("entries")[0].at("version")}}));
  auto second = f.send("browse", "", 256);
  EXPECT_EQ(second.body.at("entries").size(), 43u);
  EXPECT_TRUE(second.body.at("next").is_null());
  EXPECT_EQ(second.body.at("entries").back().at("kind"), "directory");
  // A cursor equal to the number of entries is a valid end and gives an empty page; one past it is
  // refused.
  EXPECT_TRUE(f.send("browse", "", 299).body.at("entries").empty());
  EXPECT_EQ(error_of(f.send("browse", "", 300)), "Invalid directory cursor");

  // A manifest descends into subfolders, while browse shows one level. A folder comes before its
  // contents, and the paths start at the download root rather than at the folder asked for.
  auto manifest = f.send("manifest", "sub");
  std::vector<std::string> paths;
  for (const auto &entry : manifest.body.at("entries")) {
    paths.push_back(entry.at("path"));
  }
  EXPECT_EQ(paths, (std::vector<std::string> {"sub/deeper", "sub/deeper/inner.txt", "sub/z.txt"}));

  // A regular file, a symbolic link and a missing name get the same status and message, so the
  // reply does not tell a client which of them it met.
  for (const char *path : {"f000", "link", "missing"}) {
    auto refused = f.send("browse", path);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(error_of(refused), "Download unavailable: Unsafe folder component") << path;
  }
  // This file exists and is no folder either, yet the answer differs from the one for "f000": the
  // private name decides before the kind of the entry does.
  EXPECT_EQ(error_of(f.send("browse", ".upload-" + std::string(32, 'a'))), "Download unavailable: Private path denied");
}

TEST(DownloadListings, MoreThan4096EntriesFailTheWholeListing) {
  download_fixture f;
  // One entry more than the limit. Although a page holds 256 entries, the whole folder is counted,
  // and the client gets an error instead of a shortened listing.
  for (int i = 0; i < 4097; ++i) {
    write_file(f.root / std::to_string(i), "");
  }
  EXPECT_EQ(error_of(f.send("browse")), "Download unavailable: Listing exceeds limits");
}

TEST(Snapshots, ReadChunkByChunkWithTheirDigests) {
  download_fixture f;
  auto content = pattern(600000);
  write_file(f.root / "docs" / "big.bin", content);
  auto snapshot = f.download("dl-1", "docs/big.bin");
  ASSERT_EQ(snapshot.status, 200) << snapshot.body.dump();
  EXPECT_EQ(snapshot.body.at("state"), "ready");
  EXPECT_EQ(snapshot.body.at("sha256"), digest_of(content));
  EXPECT_EQ(snapshot.body.at("chunk_bytes"), 262144);
  // The exact number of fields is part of the check, so adding a field to the reply means changing
  // this line as well.
  EXPECT_EQ(snapshot.body.size(), 10u);
  auto id = snapshot.body.at("id").get<std::string>();
  // Repeating a request id with the same path and version returns the existing snapshot, which
  // lets a client retry after a lost reply. This must run before the file is replaced, because the
  // helper looks the version up again.
  EXPECT_EQ(f.download("dl-1", "docs/big.bin").body.at("id"), id);

  // The live file changing afterwards does not change what is read.
  write_file(f.root / "docs" / "big.bin", "replaced");
  std::string assembled;
  // The 600000 bytes split into two full chunks of 262144 and a last one of 75712, which starts at
  // 524288. The last read still asks for a full chunk and gets what is left.
  for (std::uint64_t offset : {0u, 262144u, 524288u}) {
    auto chunk = f.send("read", id, offset, "262144");
    ASSERT_EQ(chunk.status, 200) << chunk.body.dump();
    auto bytes = decoded(chunk.body.at("data"));
    EXPECT_EQ(bytes.size(), offset == 524288 ? 75712u : 262144u);
    EXPECT_EQ(chunk.body.at("chunk_sha256"), digest_of(bytes));
    // Padded base64 uses four characters for each started group of three bytes: 262144 bytes make
    // 87382 groups and so 349528 characters.
    EXPECT_EQ(chunk.body.at("data").get<std::string>().size(), 4 * ((bytes.size() + 2) / 3));
    assembled += bytes;
  }
  EXPECT_EQ(assembled, content);
  // Reading exactly at the end succeeds with no data; one byte further is an error. The request
  // body is empty here, so the chunk size may be left out.
  EXPECT_EQ(decoded(f.send("read", id, 600000).body.at("data")), "");
  EXPECT_EQ(error_of(f.send("read", id, 600001)), "Invalid download offset");
  EXPECT_EQ(error_of(f.send("read", id, 0, "262145")), "Invalid download chunk size");
  EXPECT_EQ(error_of(f.send("read", id, 0, "0")), "Invalid download chunk size");
  // Another owner's snapshot gives the same answer as an id that was never issued, so a client
  // cannot find out which ids exist.
  EXPECT_EQ(error_of(f.send("read", id, 0, {}, "browser:" + std::string(64, 'B'))), "Download snapshot expired or unavailable");
  EXPECT_EQ(error_of(f.send("read", std::string(32, '9'))), "Download snapshot expired or unavailable");

  // Releasing twice succeeds, so a client may retry it. The data file goes but the record stays,
  // which is why the next read says "not available" instead of "expired".
  EXPECT_EQ(f.send("release", id).body.at("state"), "released");
  EXPECT_EQ(f.send("release", id).body.at("state"), "released");
  EXPECT_EQ(error_of(f.send("read", id)), "Download snapshot is not available");
  EXPECT_FALSE(fs::exists(f.state / (id + ".data")));
  // The released record still ties "dl-1" to its first path. The version is given by hand because
  // this file does not exist and could not be looked up.
  EXPECT_EQ(error_of(f.download("dl-1", "docs/other.bin", "1:2:3:4:5")), "Download request changed");
}

TEST(Snapshots, AnEmptyFileAndTheSelectionRules) {
  download_fixture f;
  write_file(f.root / "empty", "");
  auto empty = f.download("e", "empty");
  EXPECT_EQ(empty.body.at("bytes"), 0);
  EXPECT_EQ(empty.body.at("sha256"), digest_of(""));
  EXPECT_EQ(f.send("read", empty.body.at("id"), 0).body.at("data"), "");

  write_file(f.root / "a.txt", "first");
  auto listed = f.version_of("a.txt");
  // The content grows from 5 to 14 bytes after the listing, so the version the client selected no
  // longer describes the file.
  write_file(f.root / "a.txt", "second, longer");
  EXPECT_EQ(error_of(f.download("a", "a.txt", listed)), "Source changed since selection; refresh the browser");
  // The placeholder version "x" keeps the helper from browsing for one. The next case depends on
  // that, as its folder "sub" does not exist, and it also shows that the state directory's name is
  // refused in other letter case.
  EXPECT_EQ(error_of(f.download("p", ".upload-" + std::string(32, 'c'), "x")), "Private path denied");
  EXPECT_EQ(error_of(f.download("q", "sub/.Quillmere-Download-State/x", "x")), "Download unavailable: Unsafe or unsupported relative path");
  EXPECT_EQ(error_of(f.download("bad id", "a.txt")), "Invalid request identity");
  // The path and version are valid, but the request names a session the store does not hold. It
  // has to fail rather than quietly start a new snapshot.
  nlohmann::json resumed = {{"request_id", "gone"}, {"path", "a.txt"}, {"version", f.version_of("a.txt")}, {"session_id", std::string(32, '1')}};
  EXPECT_EQ(error_of(f.send("download", {}, 0, resumed.dump())), "Download snapshot expired; refresh selection");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(error_of(f.send("download", {}, 0, "{}")).rfind("Download unavailable: ", 0), 0u);
  // The file has 11 bytes against a limit of 10. The request is built by hand because the download
  // helper has no parameter for the limit.
  write_file(f.root / "big", pattern(11));
  EXPECT_EQ(error_of(f.send("download", {}, 0, nlohmann::json({{"request_id", "b"}, {"path", "big"}, {"version", f.version_of("big")}}).dump(), {}, 10)),
            "Source exceeds transfer size limit");
}

TEST(Snapshots, OneOwnerHoldsAtMost32LiveSnapshots) {
  download_fixture f;
  write_file(f.root / "a.txt", "a");
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(f.download("r" + std::to_string(i), "a.txt").status, 200);
  }
  auto refused = f.download("r32", "a.txt");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "Download snapshot quota reached");
  // The quota is counted per owner: a second owner still gets a snapshot while the first one is
  // full.
  EXPECT_EQ(f.download("other", "a.txt", {}, "browser:" + std::string(64, 'C')).status, 200);
  // Asking for "r0" again returns its existing snapshot even at the quota, which supplies the id
  // to release. That frees one place, and the refused id "r32" can then be used after all.
  ASSERT_EQ(f.send("release", f.download("r0", "a.txt").body.at("id")).status, 200);
  EXPECT_EQ(f.download("r32", "a.txt").status, 200);
}

TEST(DownloadStore, AdoptsOnlyItsOwnDirectoryAndExpiresIdleSnapshots) {
  {
    download_fixture f;
    write_file(f.state / "mine.txt", "unrelated");
    EXPECT_EQ(error_of(f.send("browse")), "Download unavailable: Unrecognized download store");
    // The lock file is there, so the lock is taken before the directory is judged. Nothing else is
    // added to a directory the store does not recognise.
    EXPECT_EQ(names_in(f.state), (std::set<std::string> {"mine.txt", "store.lock"}));
  }
  {
    download_fixture f;
    // The trailing newline is the only difference from the content checked further down, so the
    // format marker must match byte for byte.
    write_file(f.state / "format", "quillmere-downloads-1\n");
    EXPECT_EQ(error_of(f.send("browse")), "Download unavailable: Unsupported download store");
  }
  download_fixture f;
  write_file(f.root / "a.txt", "a");
  auto stays = f.download("stays", "a.txt").body.at("id").get<std::string>();
  auto goes = f.download("goes", "a.txt").body.at("id").get<std::string>();
  EXPECT_EQ(read_file(f.state / "format"), "quillmere-downloads-1");
  // Backdates a record on disk only. A store that is already loaded does not see this until it has
  // been reset and the next request reads the files again.
  auto age = [&](const std::string &id, std::int64_t seconds) {
    auto record = nlohmann::json::parse(read_file(f.state / (id + ".json")));
    record["touched"] = file_transfer::now_seconds() - seconds;
    write_file(f.state / (id + ".json"), record.dump());
  };
  // A margin for the clock moving on while the test runs; the exact edge is
  // the journal test's, whose expiry takes the time as an argument.
  age(stays, 604700);
  // Seven days are 604800 seconds, and a record that old is expired. The other one is 100 seconds
  // short of it and stays.
  age(goes, 604800);
  // The name has the right length of 32 but contains capitals, so it is no record name. Its
  // content is not JSON and would otherwise make loading fail.
  write_file(f.state / (std::string(31, 'A') + "a.json"), "ignored: not a record name");
  f.store.reset();
  EXPECT_EQ(f.send("browse").status, 200);
  EXPECT_TRUE(fs::exists(f.state / (stays + ".data")));
  EXPECT_FALSE(fs::exists(f.state / (goes + ".json")));
  EXPECT_FALSE(fs::exists(f.state / (goes + ".data")));

  // A record whose id disagrees with its file name makes the whole store refuse to open, instead
  // of being skipped.
  auto record = nlohmann::json::parse(read_file(f.state / (stays + ".json")));
  record["id"] = std::string(32, 'f');
  write_file(f.state / (stays + ".json"), record.dump());
  f.store.reset();
  EXPECT_EQ(error_of(f.send("browse")), "Download unavailable: Invalid download record");
}

TEST(DownloadStore, ASecondProcessIsRefused) {
  download_fixture f;
  // The parent must have opened the store before the fork, so that the child finds it already
  // owned.
  ASSERT_EQ(f.send("browse").status, 200);
  auto child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses a store object of its own and reports through its exit status. It leaves with
  // _exit, so no destructors run and the directory that the parent still uses is not removed.
  if (child == 0) {
    file_transfer::download_store other;
    auto reply = file_transfer::handle_download_request(other, f.owner, "browse", {}, 0, {}, f.root.string(), f.state.string(), 0);
    ::_exit(error_of(reply) == "Download unavailable: Another Host owns the download store" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checking for a normal exit first keeps a crashed child from counting as a pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
